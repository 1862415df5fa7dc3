/*
 * Checks the rules a launcher state must meet before it is accepted, and the normalising that
 * brings loosely written values into their stored form. Most cases start from validState(), which
 * passes, and change one thing, so the exact error text can be tied to that change. A table holds
 * the faults, and separate tests cover the order of checks, the boundary values and the TLS
 * helpers. The last group ties both halves together: what validateState accepts must still pass
 * after normalizeState, and ValidateReplacement must accept loose input without altering it.
 */
#include "model/validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/route.h"

namespace tavix::model {
namespace {

using base::Time;

// Record IDs are 32 lower-case hex digits. Each constant repeats one digit, so an error message
// shows at once which record it means. kS1 and kS2 are desktops, kJump and kInnerId are SSH
// entries.
const std::string kS1 = "11111111111111111111111111111111";
const std::string kS2 = "22222222222222222222222222222222";
const std::string kJump = "33333333333333333333333333333333";
const std::string kInnerId = "44444444444444444444444444444444";
// 64 hex digits, which is 32 bytes, in upper case without separators: the form
// normalizeTLSFingerprint returns.
const std::string kFp = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A desktop reached by address. The TLS origin and fingerprint are both set and the origin equals
// baseUrl, because the check refuses one without the other and an origin that differs from the
// address. Faults that alter baseUrl therefore also touch the TLS rules.
Server addressServer(const std::string& id) {
  Server s;
  s.id = id;
  s.name = "panel";
  s.address = "panel.example.com:8443";
  s.baseUrl = "https://panel.example.com:8443";
  s.adminPath = "/@admin";
  s.username = "admin";
  s.tlsOrigin = "https://panel.example.com:8443";
  s.tlsFingerprint = kFp;
  s.checkIntervalSeconds = 60;
  s.route = DefaultRoutePolicy();
  return s;
}

// A desktop reached by Tavix ID. It must leave the address fields empty, since the two kinds of
// target exclude each other, and it carries no TLS identity, which this kind may not store.
Server tavixServer(const std::string& id) {
  Server s;
  s.id = id;
  s.name = "box";
  s.tavixId = "my-box";
  s.adminPath = "/@admin";
  s.route.mode = "inherit";
  return s;
}

// An SSH entry fit to serve as a bastion: it has a saved credential and the default route. The
// bastion faults in the table take away one of these at a time.
SSHEntry entry(const std::string& id) {
  SSHEntry e;
  e.id = id;
  e.name = "host";
  e.host = "10.0.0.2";
  e.port = 22;
  e.username = "root";
  e.authType = "password";
  e.saveSecret = true;
  e.route = DefaultRoutePolicy();
  return e;
}

// The baseline must pass as a whole, or each fault test would report the wrong thing. It also
// holds the less obvious legal forms: a desktop of each kind, an entry that goes through another
// one, and commands with an empty ID.
State validState() {
  State s = DefaultState();
  s.servers = {addressServer(kS1), tavixServer(kS2)};
  SSHEntry inner = entry(kInnerId);
  // The inner entry connects through kJump, which gives the table a real bastion reference to
  // break. Faults on sshEntries[0] hit the bastion and faults on sshEntries[1] hit its user.
  inner.route.mode = "bastion";
  inner.route.bastionEntryId = kJump;
  inner.authType = "private_key";
  s.sshEntries = {entry(kJump), inner};
  // Two commands share the empty ID and still pass, so the duplicate check applies only to IDs
  // that are set, such as "c".
  s.terminalCommands = {{"", "a", "ls", false}, {"", "b", "pwd", true}, {"c", "c", "df", false}};
  s.metricsCache[kS1] = {1.0, std::nullopt, 3.0, Time::fromUnix(1714557600)};
  // A system cache record needs a timestamp or an error. This one has only an error and the next
  // has only a time, so both legal halves are covered. Clearing the error here gives the
  // system_no_time_no_error case.
  s.sshSystemCache[kInnerId].error = "timed out";
  s.sshSystemCache[kJump].collectedAt = Time::fromUnix(1714557600);
  return s;
}

// One row of the fault table: the name becomes part of the test name, the function damages a valid
// state, and the detail is the text expected after the common prefix.
struct FaultCase {
  std::string name;
  std::function<void(State&)> fault;
  std::string detail;  // after "invalid launcher state: "
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ValidateStateTest : public testing::TestWithParam<FaultCase> {};

TEST(ValidateState, ValidStatesPass) {
  auto st = validateState(validState());
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(validateState(DefaultState()));
}

// Compares the whole message, so a fault caught by a different check than the intended one fails
// the test too. The error must also match ErrInvalidLauncherState, which lets callers recognise it
// without reading the text.
TEST_P(ValidateStateTest, ReportsTheFault) {
  State s = validState();
  GetParam().fault(s);
  auto st = validateState(s);
  ASSERT_FALSE(st) << "state was accepted";
  EXPECT_EQ(st.error().message(), "invalid launcher state: " + GetParam().detail);
  EXPECT_TRUE(st.error().is(ErrInvalidLauncherState));
}

// IDs as they appear in messages, inside double quotes. These build on kS1, kJump and kInnerId, so
// they must stay below them: namespace-scope objects in one file are initialised in the order of
// their definition.
const std::string q1 = "\"" + kS1 + "\"";
const std::string qJump = "\"" + kJump + "\"";
const std::string qInner = "\"" + kInnerId + "\"";

// Each row adds its change to a fresh validState(). Row names must be unique and use only letters,
// digits and underscores, because the last lambda hands them to GoogleTest as test names. When a
// rule or a message changes, the detail text here has to change with it.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateStateTest,
    testing::Values(
        FaultCase{"newer_version", [](State& s) { s.version = 8; }, "version 8 is not supported"},
        FaultCase{"negative_version", [](State& s) { s.version = -1; }, "version -1 is not supported"},
        FaultCase{"pin_salt_only", [](State& s) { s.pin.salt = "c2FsdA"; }, "PIN record is incomplete"},
        FaultCase{"pin_hash_only", [](State& s) { s.pin.hash = "aGFzaA"; }, "PIN record is incomplete"},
        FaultCase{"auto_lock_zero", [](State& s) { s.preferences.autoLockMinutes = 0; },
                  "auto-lock interval must be between 1 and 120 minutes"},
        FaultCase{"auto_lock_121", [](State& s) { s.preferences.autoLockMinutes = 121; },
                  "auto-lock interval must be between 1 and 120 minutes"},
        FaultCase{"launcher_inherit", [](State& s) { s.preferences.route.mode = "inherit"; },
                  "invalid connection route: manager route must be direct or proxy"},
        FaultCase{"server_no_id", [](State& s) { s.servers[0].id = ""; }, "desktop ID is required"},
        FaultCase{"server_id_upper", [](State& s) { s.servers[0].id = "ABCDEF0123456789ABCDEF0123456789"; },
                  "desktop ID \"ABCDEF0123456789ABCDEF0123456789\" is invalid"},
        FaultCase{"server_id_path", [](State& s) { s.servers[0].id = "../../launcher-state"; },
                  "desktop ID \"../../launcher-state\" is invalid"},
        FaultCase{"server_id_short", [](State& s) { s.servers[0].id = "abc"; }, "desktop ID \"abc\" is invalid"},
        FaultCase{"server_duplicate", [](State& s) { s.servers[1].id = kS1; }, "duplicate desktop ID " + q1},
        FaultCase{"server_blank_name", [](State& s) { s.servers[0].name = " \u3000"; },
                  "desktop " + q1 + " is incomplete"},
        FaultCase{"server_blank_admin_path", [](State& s) { s.servers[0].adminPath = " "; },
                  "desktop " + q1 + " is incomplete"},
        FaultCase{"server_admin_path_only_slashes", [](State& s) { s.servers[0].adminPath = "//"; },
                  "desktop " + q1 + " is incomplete"},
        FaultCase{"server_both_targets", [](State& s) { s.servers[0].tavixId = "box"; },
                  "desktop " + q1 + " must use either an address or an Tavix ID"},
        FaultCase{"server_no_target",
                  [](State& s) {
                    // Both fields have to go, since one of them left over gives the "missing its
                    // direct address" error of the next row. The single space in baseUrl shows
                    // that blank text counts as empty.
                    s.servers[0].address = "";
                    s.servers[0].baseUrl = " ";
                  },
                  "desktop " + q1 + " must use either an address or an Tavix ID"},
        FaultCase{"server_address_only", [](State& s) { s.servers[0].baseUrl = ""; },
                  "desktop " + q1 + " is missing its direct address"},
        FaultCase{"server_bad_tavix_id", [](State& s) { s.servers[1].tavixId = "-x"; },
                  "desktop \"" + kS2 + "\" has an invalid Tavix ID"},
        FaultCase{"tavix_server_with_pin", [](State& s) { s.servers[1].tlsFingerprint = kFp; },
                  "Tavix ID desktop \"" + kS2 + "\" cannot persist a TLS trust identity"},
        FaultCase{"origin_without_fingerprint", [](State& s) { s.servers[0].tlsFingerprint = ""; },
                  "desktop " + q1 + " has an incomplete TLS trust identity"},
        FaultCase{"fingerprint_without_origin", [](State& s) { s.servers[0].tlsOrigin = " "; },
                  "desktop " + q1 + " has an incomplete TLS trust identity"},
        FaultCase{"origin_upper_case", [](State& s) { s.servers[0].tlsOrigin = "https://Panel.example.com:8443"; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS origin must be an HTTPS origin"},
        FaultCase{"origin_http", [](State& s) { s.servers[0].tlsOrigin = "http://panel.example.com:8443"; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS origin must be an HTTPS origin"},
        FaultCase{"origin_path", [](State& s) { s.servers[0].tlsOrigin = "https://panel.example.com:8443/x"; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS origin must be an HTTPS origin"},
        FaultCase{"origin_query", [](State& s) { s.servers[0].tlsOrigin = "https://panel.example.com:8443?a"; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS origin must be an HTTPS origin"},
        FaultCase{"origin_userinfo", [](State& s) { s.servers[0].tlsOrigin = "https://u@panel.example.com:8443"; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS origin must be an HTTPS origin"},
        FaultCase{"fingerprint_31_bytes", [](State& s) { s.servers[0].tlsFingerprint = kFp.substr(2); },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS fingerprint must be a SHA-256 hex value"},
        FaultCase{"fingerprint_33_bytes", [](State& s) { s.servers[0].tlsFingerprint = kFp + "AB"; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS fingerprint must be a SHA-256 hex value"},
        FaultCase{"fingerprint_not_hex", [](State& s) { s.servers[0].tlsFingerprint[0] = 'G'; },
                  "desktop " + q1 + " has an invalid TLS trust identity: TLS fingerprint must be a SHA-256 hex value"},
        FaultCase{"pin_on_http_address", [](State& s) { s.servers[0].baseUrl = "http://panel.example.com:8443"; },
                  "desktop " + q1 +
                      " has an invalid TLS trust identity: TLS trust requires an HTTPS server address"},
        FaultCase{"origin_other_port", [](State& s) { s.servers[0].tlsOrigin = "https://panel.example.com:9443"; },
                  "desktop " + q1 +
                      " has an invalid TLS trust identity: TLS origin does not match the server address"},
        FaultCase{"server_bastion_route",
                  [](State& s) {
                    // kJump is a valid bastion for an SSH entry, so the refusal comes from the
                    // kind of connection and not from a missing reference.
                    s.servers[0].route.mode = "bastion";
                    s.servers[0].route.bastionEntryId = kJump;
                  },
                  "desktop " + q1 +
                      " has an invalid route: invalid connection route: this connection type cannot use a bastion"},
        FaultCase{"server_empty_route", [](State& s) { s.servers[0].route.mode = ""; },
                  "desktop " + q1 + " has an invalid route: invalid connection route: unsupported route mode \"\""},
        FaultCase{"interval_5", [](State& s) { s.servers[0].checkIntervalSeconds = 5; },
                  "desktop " + q1 + " has an invalid check interval"},
        FaultCase{"interval_3601", [](State& s) { s.servers[0].checkIntervalSeconds = 3601; },
                  "desktop " + q1 + " has an invalid check interval"},
        FaultCase{"interval_negative", [](State& s) { s.servers[0].checkIntervalSeconds = -10; },
                  "desktop " + q1 + " has an invalid check interval"},
        FaultCase{"ssh_no_id", [](State& s) { s.sshEntries[0].id = ""; }, "SSH entry ID is required"},
        FaultCase{"ssh_id_not_hex", [](State& s) { s.sshEntries[0].id = std::string(32, 'g'); },
                  "SSH entry ID \"" + std::string(32, 'g') + "\" is invalid"},
        FaultCase{"ssh_duplicate", [](State& s) { s.sshEntries.push_back(entry(kJump)); },
                  "duplicate SSH entry ID " + qJump},
        FaultCase{"ssh_blank_host", [](State& s) { s.sshEntries[0].host = "\t"; },
                  "SSH entry " + qJump + " is invalid"},
        FaultCase{"ssh_blank_user", [](State& s) { s.sshEntries[0].username = ""; },
                  "SSH entry " + qJump + " is invalid"},
        FaultCase{"ssh_blank_name", [](State& s) { s.sshEntries[0].name = ""; },
                  "SSH entry " + qJump + " is invalid"},
        FaultCase{"ssh_port_0", [](State& s) { s.sshEntries[0].port = 0; }, "SSH entry " + qJump + " is invalid"},
        FaultCase{"ssh_port_65536", [](State& s) { s.sshEntries[0].port = 65536; },
                  "SSH entry " + qJump + " is invalid"},
        FaultCase{"ssh_auth_capital", [](State& s) { s.sshEntries[0].authType = "Password"; },
                  "SSH entry " + qJump + " is invalid"},
        FaultCase{"ssh_self_bastion", [](State& s) { s.sshEntries[1].route.bastionEntryId = kInnerId; },
                  "SSH entry " + qInner +
                      " has an invalid route: invalid connection route: an SSH entry cannot use itself as a bastion"},
        FaultCase{"ssh_missing_bastion", [](State& s) { s.sshEntries[1].route.bastionEntryId = kS1; },
                  "SSH entry " + qInner + " references missing bastion " + q1},
        FaultCase{"ssh_bastion_inherits", [](State& s) { s.sshEntries[0].route.mode = "inherit"; },
                  "SSH bastion " + qJump + " must use a direct route"},
        FaultCase{"ssh_bastion_unsaved", [](State& s) { s.sshEntries[0].saveSecret = false; },
                  "SSH bastion " + qJump + " must have a saved credential"},
        FaultCase{"ssh_bastion_mode_written_loosely",
                  [](State& s) {
                    // The mode is compared without regard to case and outer blanks, so " Bastion "
                    // still triggers the lookup. kS2 is a well-formed ID but belongs to a desktop,
                    // and only SSH entries can be bastions.
                    s.sshEntries[1].route.mode = " Bastion ";
                    s.sshEntries[1].route.bastionEntryId = kS2;
                  },
                  "SSH entry " + qInner + " references missing bastion \"" + kS2 + "\""},
        FaultCase{"command_duplicate_id", [](State& s) { s.terminalCommands.push_back({"c", "x", "y", false}); },
                  "duplicate command ID \"c\""},
        FaultCase{"command_blank_name", [](State& s) { s.terminalCommands[0].name = " "; },
                  "terminal command is incomplete"},
        FaultCase{"command_blank_text", [](State& s) { s.terminalCommands[1].command = ""; },
                  "terminal command is incomplete"},
        FaultCase{"metrics_missing_server",
                  [](State& s) { s.metricsCache["99999999999999999999999999999999"].observedAt = Time::fromUnix(1); },
                  "metrics cache references missing desktop \"99999999999999999999999999999999\""},
        FaultCase{"metrics_no_time", [](State& s) { s.metricsCache[kS1].observedAt = Time(); },
                  "metrics cache for desktop " + q1 + " has no timestamp"},
        FaultCase{"system_missing_entry", [](State& s) { s.sshSystemCache[kS1].error = "x"; },
                  "SSH system cache references missing entry " + q1},
        FaultCase{"system_no_time_no_error", [](State& s) { s.sshSystemCache[kInnerId].error = ""; },
                  "SSH system cache for entry " + qInner + " has no timestamp"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// With several faults present, the one reported is fixed: desktops come before SSH entries.
// Callers see a single message, so the order is part of what they can rely on.
TEST(ValidateState, CheckOrderReportsTheFirstFault) {
  State s = validState();
  // Three faults at once: a repeated desktop, a repeated SSH entry and a command without a name.
  // Only the first shows up in the message.
  s.servers.push_back(addressServer(kS1));
  s.sshEntries.push_back(entry(kJump));
  s.terminalCommands[0].name = "";
  auto st = validateState(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid launcher state: duplicate desktop ID " + q1);

  // Removing the repeated desktop uncovers the SSH duplicate. The nameless command is still there
  // and still not mentioned.
  s.servers.pop_back();
  st = validateState(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid launcher state: duplicate SSH entry ID " + qJump);
}

TEST(ValidateState, BoundaryValuesPass) {
  // Zero is accepted although 5 and -10 are refused in the table, so the legal intervals are not
  // one plain range: 0 stands apart, and 10 and 3600 are accepted while 3601 is not.
  for (int64_t interval : {0, 10, 3600}) {
    State s = validState();
    s.servers[0].checkIntervalSeconds = interval;
    EXPECT_TRUE(validateState(s)) << interval;
  }
  // Both ends of the 1 to 120 minute range count as inside; the table covers 0 and 121 just beyond
  // them.
  for (int64_t lock : {1, 120}) {
    State s = validState();
    s.preferences.autoLockMinutes = lock;
    EXPECT_TRUE(validateState(s)) << lock;
  }
  // Collects unusual but legal values in one state: version 0, a PIN record with both salt and
  // hash, a bastion that logs in with a private key, and a third command with an empty ID that
  // repeats the name and text of the first.
  State s = validState();
  s.version = 0;
  s.pin.salt = "c2FsdA";
  s.pin.hash = "aGFzaA";
  s.sshEntries[0].authType = "private_key";
  s.terminalCommands.push_back({"", "a", "ls", false});
  EXPECT_TRUE(validateState(s));
}

TEST(NormalizeTLS, OriginAndFingerprint) {
  EXPECT_EQ(normalizeTLSOrigin("  "), "");
  EXPECT_EQ(normalizeTLSOrigin(" HTTPS://Panel.Example.COM:8443/ "), "https://panel.example.com:8443");
  EXPECT_EQ(normalizeTLSOrigin("https://[::1]:443"), "https://[::1]:443");
  // Text that is not a bare HTTPS origin is only trimmed. Its path and capital letters stay, so
  // validateState still sees the bad value and can refuse it, where a silent repair would hide the
  // mistake.
  EXPECT_EQ(normalizeTLSOrigin(" https://Panel.example.com/path "), "https://Panel.example.com/path");
  EXPECT_EQ(normalizeTLSOrigin("http://Panel.example.com"), "http://Panel.example.com");
  EXPECT_EQ(normalizeTLSOrigin("https://Panel.example.com#x"), "https://Panel.example.com#x");

  // 32 colon-separated bytes behind a lower-case prefix. With the prefix and colons removed and
  // the letters raised, this leaves the 64 digits of kFp.
  const std::string colons =
      "sha256:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:"
      "45:67:89:ab:cd:ef";
  EXPECT_EQ(normalizeTLSFingerprint(" " + colons + " "), kFp);
  // Blanks between the digits are dropped as well, and the length is not checked here: "0123" is
  // returned as it is, and judging it is left to the validation.
  EXPECT_EQ(normalizeTLSFingerprint("SHA-256:01 23"), "0123");
  EXPECT_EQ(normalizeTLSFingerprint("SHA256:SHA-256:ab"), "AB");
  // A given prefix is removed only once. Here the first "SHA256:" goes, the second loses just its
  // colon, and its letters remain in the result. The line above differs because its two prefixes
  // are spelled differently, and both are removed.
  EXPECT_EQ(normalizeTLSFingerprint("SHA256:SHA256:ab"), "SHA256AB");
}

TEST(NormalizeState, MakesALooseStateValid) {
  State s = validState();
  // An empty mode with a leftover proxy and bastion ID. Normalising makes the mode "direct" and
  // clears the proxy, so settings of an unused route do not survive.
  s.preferences.route = RoutePolicy{"", ProxyConfig{"http", "h", 1, "", false, 0}, "x"};
  s.servers[0].tlsOrigin = " HTTPS://PANEL.example.com:8443 ";
  // The fingerprint is built from two halves of 16 bytes each; the first ends in a colon so that
  // the halves join into one regular list.
  s.servers[0].tlsFingerprint = "SHA256:" + std::string("01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:") +
                                "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef";
  s.servers[0].adminPath = "panel/";
  s.servers[0].route.mode = " ";
  // Blanks and capitals in a Tavix ID are a matter of spelling: " My-Box " and "my-box" name the
  // same target.
  s.servers[1].tavixId = " My-Box ";
  s.servers[1].route.mode = " INHERIT ";
  s.sshEntries[1].route.mode = "Bastion";
  s.sshEntries[0].name = " keeps blanks ";

  // The raw state fails and its normalised copy passes. ValidateReplacement accepts the raw state
  // as well, which shows that it judges the normalised form.
  EXPECT_FALSE(validateState(s));
  const State n = normalizeState(s);
  auto st = validateState(n);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(ValidateReplacement(s));

  EXPECT_EQ(n.preferences.route.mode, "direct");
  EXPECT_TRUE(n.preferences.route.proxy.isEmpty());
  EXPECT_EQ(n.servers[0].tlsOrigin, "https://panel.example.com:8443");
  EXPECT_EQ(n.servers[0].tlsFingerprint, kFp);
  EXPECT_EQ(n.servers[0].adminPath, "/panel");
  EXPECT_EQ(n.servers[0].route.mode, "direct");
  EXPECT_EQ(n.servers[1].tavixId, "my-box");
  EXPECT_EQ(n.servers[1].route.mode, "inherit");
  EXPECT_EQ(n.sshEntries[1].route.mode, "bastion");
  // Display names are not trimmed: the blanks around this one are the user's text, and validation
  // only asks that something other than blanks is there.
  EXPECT_EQ(n.sshEntries[0].name, " keeps blanks ");
  EXPECT_EQ(n.servers[0].address, s.servers[0].address);
}

TEST(NormalizeState, ReplacementCheckLeavesTheGivenStateAlone) {
  State s = validState();
  // This path would become "/panel" if the check normalised its argument in place, which makes it
  // the marker for an unwanted change.
  s.servers[0].adminPath = "panel/";
  // Normalising does not pull numbers into range, so a lock time of 0 is still an error
  // afterwards.
  s.preferences.autoLockMinutes = 0;
  const State before = s;
  auto st = ValidateReplacement(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid launcher state: auto-lock interval must be between 1 and 120 minutes");
  EXPECT_EQ(s.servers[0].adminPath, before.servers[0].adminPath);
}

// Whatever the check accepts must still be accepted once normalised, or a
// state saved after the check would be refused by the next load.
TEST(ValidateState, AcceptedStatesStayValidAfterNormalising) {
  // Each tweak is a loose spelling that the raw check lets through, such as outer blanks, capitals
  // or a trailing slash. When validateState learns to tolerate another spelling, a tweak for it
  // belongs here.
  std::vector<std::function<void(State&)>> tweaks = {
      [](State& s) { s.servers[0].adminPath = "/panel/"; },
      [](State& s) { s.servers[0].tlsOrigin = " https://panel.example.com:8443 "; },
      [](State& s) { s.servers[0].tlsFingerprint = " " + std::string(64, 'a') + " "; },
      [](State& s) { s.servers[1].tavixId = " My-Box "; },
      [](State& s) { s.servers[0].route.mode = " Direct "; },
      [](State& s) { s.sshEntries[1].route.mode = " BASTION "; },
      [](State& s) { s.sshEntries[1].route.bastionEntryId = " " + kJump + " "; },
      [](State& s) { s.preferences.route.mode = "DIRECT"; },
  };
  for (size_t i = 0; i < tweaks.size(); ++i) {
    State s = validState();
    tweaks[i](s);
    auto raw = validateState(s);
    // A tweak that the raw check refuses would say nothing about the rule under test, so it stops
    // the test. The index in the output tells which tweak it was.
    ASSERT_TRUE(raw) << i << ": " << raw.error().message();
    auto normalised = validateState(normalizeState(s));
    EXPECT_TRUE(normalised) << i << ": " << normalised.error().message();
  }
}

// Exactly 32 digits from 0-9 and a-f. The cases with 31 and 33 digits hold the length from both
// sides, and the capital letters show that an ID has one spelling only.
TEST(RecordId, OnlyLowerCaseHex) {
  EXPECT_TRUE(IsRecordId("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsRecordId("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsRecordId("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(IsRecordId("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(IsRecordId("launcher"));
  EXPECT_FALSE(IsRecordId(""));
}

}  // namespace
}  // namespace tavix::model
