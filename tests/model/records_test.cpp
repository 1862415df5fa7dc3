/*
 * Fixes the JSON form of the stored and displayed records, down to key order, omitted fields and
 * time format. Builder functions produce densely filled records, goldenDocument combines them into
 * one document, and that text is compared with a golden file and then parsed and written again to
 * show that nothing is lost. Smaller tests spell out single rules inline: what is omitted when
 * empty, what is written as null, and what the lenient and strict readers refuse. A change to a
 * builder or to a serialiser changes the golden bytes, so the file has to be regenerated along
 * with it.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model/validate.h"

namespace tavix::model {
namespace {

using base::Time;

const std::string kServerA = "0123456789abcdef0123456789abcdef";
const std::string kServerB = "fedcba9876543210fedcba9876543210";
const std::string kBastion = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kInner = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

Time at(int64_t seconds, int32_t nanos = 0) { return Time::fromUnix(seconds, nanos); }

// Sets nearly every address-related field to a non-default value so that its key shows up in the
// golden file. The two timestamps carry different fractions, half a second and a full nine digits,
// to exercise how fractions are written.
Server addressServer() {
  Server s;
  s.id = kServerA;
  s.name = "生产环境";
  s.note = "rack 4";
  s.address = "Panel.Example.com:8443";
  s.addressHidden = true;
  s.baseUrl = "https://panel.example.com:8443";
  s.adminPath = "/@admin";
  s.entryQuery = "token=a%20b&x=1";
  s.username = "admin";
  s.savePassword = true;
  s.backgroundMetrics = true;
  s.backgroundCheckSuspended = true;
  s.favorite = true;
  s.checkIntervalSeconds = 60;
  s.tlsOrigin = "https://panel.example.com:8443";
  s.tlsFingerprint = std::string(64, 'A');
  s.instanceId = "inst-1";
  s.remoteVersion = "2.4.1";
  s.route.mode = "proxy";
  // The values are scheme, host, port, user name, save flag and secret revision. With the flag
  // false the revision has to be 0, or the route would not validate.
  s.route.proxy = {"http", "10.0.0.1", 3128, "", false, 0};
  s.createdAt = at(1714557600, 500000000);
  s.updatedAt = at(1714557601, 123456789);
  return s;
}

// The sparse counterpart of addressServer: it is identified by tavixId and leaves the address, TLS
// and flag fields at their defaults, so the golden file also records how unset fields are treated.
Server tavixIdServer() {
  Server s;
  s.id = kServerB;
  s.name = "home";
  s.tavixId = "my-box";
  s.adminPath = "/panel";
  s.username = "root";
  s.route.mode = "inherit";
  s.createdAt = at(1714557600);
  s.updatedAt = at(1714557600);
  return s;
}

// innerEntry names this id as its bastion, so richState has to hold both entries for the reference
// to resolve.
SSHEntry bastionEntry() {
  SSHEntry e;
  e.id = kBastion;
  e.name = "jump";
  e.host = "jump.example.com";
  e.port = 22;
  e.username = "ops";
  e.authType = "password";
  e.saveSecret = true;
  e.route = DefaultRoutePolicy();
  e.createdAt = at(1714557600);
  e.updatedAt = at(1714557600);
  return e;
}

SSHEntry innerEntry() {
  SSHEntry e;
  e.id = kInner;
  e.name = "db";
  e.host = "10.1.2.3";
  e.port = 2222;
  e.username = "postgres";
  e.authType = "private_key";
  e.note = "behind jump";
  e.favorite = true;
  // The part after "SHA256:" has 26 + 10 + 7 = 43 characters, the length of a 32-byte digest in
  // unpadded base64. Shortening it would stop it looking like a real host key fingerprint.
  e.hostKeyFingerprint = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  e.route.mode = "bastion";
  e.route.bastionEntryId = kBastion;
  e.createdAt = at(1714557600);
  // A single nanosecond is the smallest fraction there is, so this entry loses its last digit if
  // times are ever rounded.
  e.updatedAt = at(1714557700, 1);
  return e;
}

// The sizes are 16, 4, 100 and 50 GiB. Even the smallest, 4294967296, is one more than 32 bits can
// hold, so narrowing any of these fields would change the golden output.
SSHSystemInfo fullSystemInfo() {
  SSHSystemInfo info;
  info.osName = "Debian GNU/Linux 12";
  info.architecture = "x86_64";
  info.kernel = "6.1.0-18-amd64";
  info.cpuModel = "AMD EPYC";
  info.cpuCores = 8;
  info.cpuPercent = 12.5;
  info.memoryTotal = 17179869184ULL;
  info.memoryUsed = 4294967296ULL;
  info.diskTotal = 107374182400ULL;
  info.diskUsed = 53687091200ULL;
  info.collectedAt = at(1714557800);
  return info;
}

// The one State behind both the golden file and the validity test, so an edit has to satisfy both:
// the records must stay consistent with each other and the golden file must match.
State richState() {
  State s = DefaultState();
  // In order: salt, hash, time, memory in KiB, threads, key length and creation time. 65536 KiB is
  // 64 MiB.
  s.pin = {"c2FsdHNhbHRzYWx0c2FsdA", "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g", 3, 65536, 2, 32, at(1714557000)};
  s.preferences.autoLockMinutes = 30;
  s.preferences.startMinimized = true;
  s.preferences.closeToTray = false;
  s.preferences.route.mode = "proxy";
  // A saved proxy password needs a non-zero revision, so true and 2 belong together; true with 0
  // would be refused by ValidateProxyConfig.
  s.preferences.route.proxy = {"socks5", "::1", 1080, "me", true, 2};
  s.servers = {addressServer(), tavixIdServer()};
  s.sshEntries = {bastionEntry(), innerEntry()};
  s.terminalCommands = {{"c1", "disk", "df -h", true}, {"", "list", "ls -la", false}};
  // The figures are CPU, memory and disk. The absent CPU value and the 0.0 for disk sit side by
  // side on purpose: "not known" and "measured as zero" must remain distinct in JSON. The second
  // server is also inserted first, so the golden file shows the order in which the cache is
  // written.
  s.metricsCache[kServerB] = {std::nullopt, 40.25, 0.0, at(1714557900)};
  s.metricsCache[kServerA] = {12.5, 50.0, 75.0, at(1714557800, 250000000)};
  s.sshSystemCache[kInner] = fullSystemInfo();
  // A failed collection holds only the error text, with the figures left at their defaults.
  SSHSystemInfo failed;
  failed.error = "collect timed out";
  s.sshSystemCache[kBastion] = failed;
  return s;
}

// Combines a server with its live status. The missing memory figure between two known ones checks
// null inside a nested object, and reconnectRequired is left unset here while richSSHView sets it.
ServerView richServerView() {
  ServerView v;
  v.server = addressServer();
  v.hasSavedPassword = true;
  v.status.serverId = kServerA;
  v.status.state = "online";
  v.status.checkedAt = at(1714557950);
  v.status.latencyMs = 83;
  v.status.pingMs = 12;
  v.status.version = "2.4.1";
  v.status.hostname = "panel";
  v.status.osName = "linux";
  v.status.cpuPercent = 12.5;
  v.status.memoryPercent = std::nullopt;
  v.status.diskPercent = 75.0;
  v.status.metricsCached = true;
  v.status.metricsObservedAt = at(1714557800, 250000000);
  v.status.authenticated = true;
  v.active = true;
  v.routeView.policy = v.server.route;
  // The server has its own proxy route, so nothing is inherited and the effective policy equals
  // the configured one.
  v.routeView.effectivePolicy = v.server.route;
  return v;
}

SSHView richSSHView() {
  SSHView v;
  v.sshEntry = innerEntry();
  v.hasSavedSecret = true;
  v.active = true;
  v.status.state = "connected";
  v.status.message = "ok";
  v.status.checkedAt = at(1714557960);
  v.status.latencyMs = 240;
  v.status.fingerprint = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  v.pingMs = 7;
  v.system = fullSystemInfo();
  v.routeView.policy = v.sshEntry.route;
  v.routeView.effectivePolicy = v.sshEntry.route;
  v.routeView.reconnectRequired = true;
  return v;
}

// checkedAt is deliberately not set, so that the zero time reaches the serialiser.
SSHStatus statusWithoutTime() {
  SSHStatus st;
  st.state = "unknown";
  return st;
}

// Keys are written in the order they are inserted, so reordering these assignments would change
// the golden bytes. Taking the records as parameters lets the read-back test pass its parsed
// copies through the same layout.
base::OrderedJson goldenDocument(const State& state, const ServerView& server, const SSHView& ssh,
                                 const SSHStatus& status) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["state"] = base::toJson(state);
  doc["server_view"] = base::toJson(server);
  doc["ssh_view"] = base::toJson(ssh);
  doc["ssh_status"] = base::toJson(status);
  return doc;
}

// Binary mode stops newline translation from altering the bytes on platforms that do it. If the
// file cannot be opened the result is an empty string, so the comparison fails instead of the
// program stopping.
std::string readGolden() {
  const std::string path = std::string(TAVIX_SOURCE_DIR) + "/tests/model/records_golden.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(RecordsJson, RichRecordsMatchGoldenBytes) {
  const std::string got =
      base::dumpJsonIndented(goldenDocument(richState(), richServerView(), richSSHView(), statusWithoutTime()));
  // Setting the variable to any value, even an empty one, rewrites the golden file. The temporary
  // stream is destroyed at the end of its statement, which flushes and closes the file before
  // readGolden opens it, so a regenerating run compares the text with itself. Look at the
  // resulting file change before keeping it.
  if (std::getenv("TAVIX_WRITE_GOLDEN") != nullptr) {
    std::ofstream(std::string(TAVIX_SOURCE_DIR) + "/tests/model/records_golden.json", std::ios::binary) << got;
  }
  EXPECT_EQ(got, readGolden());
}

// Comparing the text again catches any field that is written but not read, because it would come
// back as its default. The two checks at the end look directly at the parsed values: null has to
// return as an absent figure, and half a second has to survive.
TEST(RecordsJson, GoldenReadsBackToTheSameBytes) {
  const std::string golden = readGolden();
  auto doc = base::parseJson(golden);
  ASSERT_TRUE(doc) << doc.error().message();
  State state;
  ServerView server;
  SSHView ssh;
  SSHStatus status;
  ASSERT_TRUE(base::fromJson((*doc)["state"], state));
  ASSERT_TRUE(base::fromJson((*doc)["server_view"], server));
  ASSERT_TRUE(base::fromJson((*doc)["ssh_view"], ssh));
  ASSERT_TRUE(base::fromJson((*doc)["ssh_status"], status));
  EXPECT_EQ(base::dumpJsonIndented(goldenDocument(state, server, ssh, status)), golden);
  EXPECT_FALSE(state.metricsCache.at(kServerB).cpuPercent.has_value());
  EXPECT_EQ(state.servers[0].createdAt, at(1714557600, 500000000));
}

TEST(RecordsJson, RichStateIsValid) {
  auto st = validateState(richState());
  EXPECT_TRUE(st) << st.error().message();
}

// Shows which empty parts stay and which vanish. The servers list is written as [] while the SSH
// entries, commands and caches are left out. The unset pin is still written in full with the zero
// time, and an empty proxy keeps its scheme, host, port and save flag but drops the user name and
// revision.
TEST(RecordsJson, DefaultStateOmitsEmptyListsAndCaches) {
  EXPECT_EQ(base::toJsonText(DefaultState()),
            R"({"version":7,"pin":{"salt":"","hash":"","time":0,"memory_kib":0,"threads":0,"key_length":0,)"
            R"("created_at":"0001-01-01T00:00:00Z"},"preferences":{"auto_lock_minutes":15,"start_minimized":false,)"
            R"("close_to_tray":true,"route":{"mode":"direct","proxy":{"scheme":"","host":"","port":0,)"
            R"("save_password":false}}},"servers":[]})");
}

TEST(RecordsJson, SSHStatusWithoutTimeStillCarriesCheckedAt) {
  EXPECT_EQ(base::toJsonText(statusWithoutTime()),
            R"({"state":"unknown","checked_at":"0001-01-01T00:00:00Z","latency_ms":0})");
}

// The server's own fields and the route view's three fields are lifted to the top level, while
// status stays a nested object. The keys are collected in iteration order, so both a missing key
// and a moved one fail. reconnect_required has to appear even though richServerView never sets it.
TEST(RecordsJson, ServerViewIsOneFlatObjectInFieldOrder) {
  const auto j = base::toJson(richServerView());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"id",
                                         "name",
                                         "note",
                                         "address",
                                         "address_hidden",
                                         "base_url",
                                         "admin_path",
                                         "entry_query",
                                         "username",
                                         "save_password",
                                         "background_metrics",
                                         "background_check_suspended",
                                         "favorite",
                                         "check_interval_seconds",
                                         "tls_origin",
                                         "tls_fingerprint",
                                         "instance_id",
                                         "remote_version",
                                         "route",
                                         "created_at",
                                         "updated_at",
                                         "has_saved_password",
                                         "status",
                                         "active",
                                         "policy",
                                         "effective_policy",
                                         "reconnect_required"};
  EXPECT_EQ(keys, want);
}

TEST(RecordsJson, UnknownMetricFiguresAreWrittenAsNull) {
  MetricsSnapshot snap;
  snap.memoryPercent = 1.5;
  snap.observedAt = at(1714557600);
  // 1714557600 is a whole second, so the time is written without a fraction.
  EXPECT_EQ(base::toJsonText(snap),
            R"({"cpu_percent":null,"memory_percent":1.5,"disk_percent":null,"observed_at":"2024-05-01T10:00:00Z"})");
  ServerStatus status;
  const auto j = base::toJson(status);
  // contains is tested first so that a key left out altogether is not mistaken for one written as
  // null.
  EXPECT_TRUE(j.contains("cpu_percent") && j["cpu_percent"].is_null());
  EXPECT_EQ(j["metrics_observed_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("refreshing"));
}

TEST(RecordsJson, SecretsOmitEmptyFields) {
  EXPECT_EQ(base::toJsonText(SSHSecret{}), "{}");
  // The empty first member is skipped and the others keep their order.
  EXPECT_EQ(base::toJsonText(SSHSecret{"", "KEY", "pp"}), R"({"private_key":"KEY","passphrase":"pp"})");
  EXPECT_EQ(base::toJsonText(ProxySecret{"pw"}), R"({"password":"pw"})");
}

// The text has an unknown key at both levels, "extra" inside proxy and "x" outside it, so the
// lenient reader has to skip them at any depth.
TEST(RecordsJson, LenientReadIgnoresUnknownKeysButStrictReadRefusesThem) {
  const std::string text = R"({"mode":"proxy","proxy":{"scheme":"http","host":"h","port":8080,"extra":1},"x":true})";
  auto lenient = base::parseRecord<RoutePolicy>(text);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->proxy.port, 8080);
  EXPECT_FALSE(base::parseRecord<RoutePolicy>(text, base::Strictness::Strict));
}

// threads stops at 255: 300 fails instead of wrapping to 44, and a negative time fails instead of
// turning into a huge unsigned number. A null time is accepted and leaves the field at zero.
TEST(RecordsJson, WrongTypeAndOutOfRangeFail) {
  EXPECT_FALSE(base::parseRecord<PinRecord>(R"({"threads":300})"));
  EXPECT_FALSE(base::parseRecord<PinRecord>(R"({"time":-1})"));
  EXPECT_FALSE(base::parseRecord<Server>(R"({"id":5})"));
  auto pin = base::parseRecord<PinRecord>(R"({"threads":255,"created_at":null})");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->threads, 255);
  EXPECT_TRUE(pin->createdAt.isZero());
}

// A salt on its own does not count as a configured PIN; the hash has to be there too.
TEST(Records, Helpers) {
  State s;
  EXPECT_FALSE(s.pinConfigured());
  s.pin.salt = "salt";
  EXPECT_FALSE(s.pinConfigured());
  s.pin.hash = "hash";
  EXPECT_TRUE(s.pinConfigured());

  EXPECT_TRUE(ProxyConfig{}.isEmpty());
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the commas inside the braces. Each line sets a single member, showing that any one
  // of them, even a lone save flag or revision, makes the configuration non-empty.
  EXPECT_FALSE((ProxyConfig{"", "", 0, "", true, 0}.isEmpty()));
  EXPECT_FALSE((ProxyConfig{"", "", 0, "", false, 1}.isEmpty()));
  EXPECT_FALSE((ProxyConfig{"", "", 1, "", false, 0}.isEmpty()));
  EXPECT_FALSE((ProxyConfig{"", "", 0, "u", false, 0}.isEmpty()));

  const Preferences p = DefaultPreferences();
  EXPECT_EQ(p.autoLockMinutes, 15);
  EXPECT_FALSE(p.startMinimized);
  EXPECT_TRUE(p.closeToTray);
  EXPECT_EQ(p.route.mode, "direct");
  EXPECT_TRUE(p.route.proxy.isEmpty());
  EXPECT_TRUE(p.route.bastionEntryId.empty());
}

}  // namespace
}  // namespace tavix::model
