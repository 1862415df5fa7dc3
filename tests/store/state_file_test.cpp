/*
 * Checks the translation between the state file's text and the state in memory. Decoding parses
 * the JSON, brings older versions up to version 7 and then validates the result, so a file fails
 * with a decode error, a validation error or the separate error for newer versions. A table of
 * inputs covers these outcomes, and single tests look at old pinned fingerprints that cannot be
 * kept. Encoding is checked for its exact layout, for a round trip through decoding and against
 * the text of the generic indented JSON writer.
 */
#include "store/state_file.h"

#include <gtest/gtest.h>

#include "model/route.h"
#include "store/errors.h"
#include "store_fixture.h"

namespace tavix::store::testing {
namespace {

constexpr const char* kFingerprint = "AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12";

// The extra text goes in behind the fixed fields, so it must start with a comma. It may repeat a
// key, and the later value wins: with "check_interval_seconds":5 added, the record decodes with 5
// and not 30.
std::string serverJson(std::string_view extra) {
  return std::string(R"({"id":")") + idOf(1) +
         R"(","name":"alpha","address":"example.com","base_url":"https://example.com","admin_path":"/@admin",)"
         R"("username":"admin","check_interval_seconds":30,"route":{"mode":"direct"})" +
         std::string(extra) + "}";
}

struct DecodeCase {
  std::string name;
  std::string input;
  // Empty when decoding must succeed.
  std::string error;
  // Looked at only after a successful decode; null where the case expects an error or needs no
  // further check.
  std::function<void(const model::State&)> check;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, FollowsLoadRules) {
  const auto& c = GetParam();
  // Takes the log lines that decoding may write, so they stay out of the test's output.
  auto sink = std::make_shared<CapturingSink>();
  base::Logger log(sink, "[store] ");
  auto state = decodeState(c.input, log);
  if (!c.error.empty()) {
    ASSERT_FALSE(state) << "decoded a damaged file";
    // The expected text is only a beginning, so a case can leave out details of the parser's
    // message. The full message is printed on a mismatch.
    EXPECT_EQ(state.error().message().substr(0, c.error.size()), c.error) << state.error().message();
    // A damaged file must not pass for a newer one: the store refuses to save over a newer
    // primary, but replaces a damaged one.
    EXPECT_FALSE(state.error().is(ErrNewerState));
    return;
  }
  ASSERT_TRUE(state) << state.error().message();
  // Holds for each accepted input, whatever version it names, because decoding ends with the state
  // in the present form.
  EXPECT_EQ(state->version, 7);
  if (c.check) c.check(*state);
}

std::vector<DecodeCase> decodeCases() {
  // Shared by the empty object and null, which both leave each field to its default.
  const auto isDefaults = [](const model::State& s) {
    EXPECT_EQ(s.preferences.autoLockMinutes, 15);
    EXPECT_TRUE(s.preferences.closeToTray);
    EXPECT_EQ(s.preferences.route.mode, "direct");
    EXPECT_TRUE(s.servers.empty());
  };
  return {
      {"EmptyObject", "{}", "", isDefaults},
      // A top-level null decodes into nothing, exactly like an empty object.
      {"TopLevelNull", "null", "", isDefaults},
      {"UnknownKeyIgnored",
       R"({"version":7,"whatever":{"x":1},"preferences":{"auto_lock_minutes":30,"route":{"mode":"direct","extra":1}}})",
       "",
       [](const model::State& s) {
         EXPECT_EQ(s.preferences.autoLockMinutes, 30);
         // Version 7: no migration turns close-to-tray on.
         EXPECT_FALSE(s.preferences.closeToTray);
       }},
      {"NotJson", "launcher state, but not JSON", "decode launcher state: ", nullptr},
      {"Empty", "", "decode launcher state: unexpected end of JSON input", nullptr},
      {"Truncated", R"({"version":7,"servers":[)", "decode launcher state: ", nullptr},
      {"TopLevelArray", "[]", "decode launcher state: json: cannot unmarshal array", nullptr},
      {"WrongFieldType", R"({"servers":"none"})",
       "decode launcher state: json: cannot unmarshal string into field servers", nullptr},
      {"Uint8OutOfRange", R"({"pin":{"threads":300}})", "decode launcher state: json: cannot unmarshal", nullptr},
      {"InvalidUtf8", "{\"servers\":[],\"note\":\"\xff\xfe\"}", "decode launcher state: ", nullptr},
      {"ByteOrderMark", "\xEF\xBB\xBF{}", "decode launcher state: invalid character", nullptr},
      {"OneBadRecord", R"({"version":7,"servers":[)" + serverJson(R"(,"check_interval_seconds":5)") + "]}",
       "validate launcher state: invalid launcher state: desktop \"" + idOf(1) + "\" has an invalid check interval",
       nullptr},
      {"PinWithoutOrigin",
       R"({"version":7,"servers":[)" + serverJson(std::string(R"(,"tls_fingerprint":")") + kFingerprint + "\"") + "]}",
       "validate launcher state: invalid launcher state: desktop \"" + idOf(1) +
           "\" has an incomplete TLS trust identity",
       nullptr},
      {"Version5",
       R"({"version":5,"preferences":{"auto_lock_minutes":20,"close_to_tray":false,"route":{"mode":"proxy","proxy":{"scheme":"http","host":"p","port":8080,"save_password":false}}}})",
       "",
       [](const model::State& s) {
         // An old proxy setting is dropped in favour of a direct route, and its host and port go
         // with it.
         EXPECT_EQ(s.preferences.route.mode, "direct");
         EXPECT_TRUE(s.preferences.route.proxy.isEmpty());
         // The stored false survives from version 5, whereas the version 2 case below turns it
         // into true: each migration runs only for files older than the change it makes.
         EXPECT_FALSE(s.preferences.closeToTray);
         EXPECT_EQ(s.preferences.autoLockMinutes, 20);
       }},
      {"Version5RecordRoutes",
       R"({"version":5,"servers":[)" + serverJson(R"(,"route":{"mode":" ","proxy":{"host":"left-over"}})") + "]}", "",
       [](const model::State& s) {
         ASSERT_EQ(s.servers.size(), 1u);
         // The added route repeats the key with a blank mode. That becomes "direct", and the
         // left-over proxy host is cleared.
         EXPECT_EQ(s.servers[0].route.mode, "direct");
         EXPECT_TRUE(s.servers[0].route.proxy.isEmpty());
       }},
      {"Version2", R"({"version":2,"preferences":{"close_to_tray":false}})", "",
       [](const model::State& s) { EXPECT_TRUE(s.preferences.closeToTray); }},
      {"MissingVersionRunsAll", R"({"preferences":{"auto_lock_minutes":0,"route":{"mode":"inherit"}}})", "",
       [](const model::State& s) {
         // Zero minutes is replaced by the default of 15, and "inherit", which has nothing to
         // inherit from in the preferences, becomes "direct".
         EXPECT_EQ(s.preferences.autoLockMinutes, 15);
         EXPECT_EQ(s.preferences.route.mode, "direct");
         EXPECT_TRUE(s.preferences.closeToTray);
       }},
      {"Version6PinGetsOrigin",
       R"({"version":6,"servers":[)" +
           serverJson(std::string(R"(,"base_url":"HTTPS://Example.COM:8443","tls_fingerprint":")") + kFingerprint +
                      "\"") +
           "]}",
       "",
       [](const model::State& s) {
         ASSERT_EQ(s.servers.size(), 1u);
         // The origin is derived from the base URL: scheme and host go to lower case and port 8443
         // stays. A version 7 file gets no such help, so there a fingerprint without an origin is
         // refused, as in PinWithoutOrigin.
         EXPECT_EQ(s.servers[0].tlsOrigin, "https://example.com:8443");
         // The fingerprint keeps its capitals; only the origin is brought to lower case.
         EXPECT_EQ(s.servers[0].tlsFingerprint, kFingerprint);
       }},
  };
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Store, DecodeTable, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(DecodeState, NewerVersionCarriesItsNumber) {
  base::Logger log(std::make_shared<CapturingSink>());
  // Nothing but the version is wrong here: 9 is above 7, and that alone must stop decoding.
  auto state = decodeState(R"({"version":9})", log);
  ASSERT_FALSE(state);
  // Callers tell this case by the error's kind; the number in the message is for the reader.
  EXPECT_TRUE(state.error().is(ErrNewerState));
  EXPECT_EQ(state.error().message(), "launcher state is from a newer version: version 9");
}

// Before version 7 a fingerprint could be pinned on a server without an
// https address; keeping it would make the whole file invalid and the loader
// would throw every record away.
TEST(DecodeState, OldPinWithoutHttpsAddressIsClearedAndLogged) {
  auto sink = std::make_shared<CapturingSink>();
  base::Logger log(sink, "[store] ");
  // The added base_url replaces the https one from the fixed fields, so the record has a
  // fingerprint but no https origin to tie it to.
  const std::string input =
      R"({"version":6,"servers":[)" +
      serverJson(std::string(R"(,"base_url":"http://example.com","tls_fingerprint":")") + kFingerprint + "\"") + "]}";
  auto state = decodeState(input, log);
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->servers.size(), 1u);
  EXPECT_EQ(state->servers[0].tlsFingerprint, "");
  EXPECT_EQ(state->servers[0].tlsOrigin, "");
  // Only the pin is given up; the rest of the record stays.
  EXPECT_EQ(state->servers[0].name, "alpha");
  EXPECT_TRUE(sink->contains("[store] cleared pinned TLS fingerprint of desktop \"" + idOf(1) + "\""));
}

TEST(DecodeState, TavixIdServerWithOldPinKeepsLoading) {
  base::Logger log(std::make_shared<CapturingSink>());
  // The record has a tavix_id in place of an address and base URL, so no https origin can be
  // derived for its fingerprint.
  const std::string input = std::string(R"({"version":4,"servers":[{"id":")") + idOf(2) +
                            R"(","name":"t","tavix_id":"Office-1","admin_path":"","username":"u","tls_fingerprint":")" +
                            kFingerprint + R"("}]})";
  auto state = decodeState(input, log);
  ASSERT_TRUE(state) << state.error().message();
  // The id is brought to lower case, and the empty admin path gets its default.
  EXPECT_EQ(state->servers[0].tavixId, "office-1");
  EXPECT_EQ(state->servers[0].adminPath, "/@admin");
  // Cleared for the same reason as above. Left in place without an origin, it would make the whole
  // file fail validation.
  EXPECT_EQ(state->servers[0].tlsFingerprint, "");
}

TEST(EncodeState, WritesTheFileForm) {
  model::State state = model::DefaultState();
  auto text = encodeState(state);
  ASSERT_TRUE(text);
  // The first 18 characters fix the two-space indent and put the version first.
  EXPECT_EQ(text->substr(0, 18), "{\n  \"version\": 7,\n");
  // An empty server list is still written, whereas the empty optional sections below are left out
  // altogether.
  EXPECT_NE(text->find("\n  \"servers\": []"), std::string::npos);
  EXPECT_EQ(text->find("ssh_entries"), std::string::npos);
  EXPECT_EQ(text->find("terminal_commands"), std::string::npos);
  EXPECT_EQ(text->find("metrics_cache"), std::string::npos);
  // The text ends with the closing brace, without a line break after it.
  EXPECT_EQ(text->back(), '}');
}

TEST(EncodeState, RoundTripsAFullState) {
  model::State state = model::DefaultState();
  state.pin.salt = "c2FsdHNhbHRzYWx0c2FsdA";
  state.pin.hash = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  state.pin.time = 3;
  state.pin.memoryKib = 65536;
  state.pin.threads = 2;
  state.pin.keyLength = 32;
  state.servers.push_back(sampleServer(idOf(1)));
  state.sshEntries.push_back(sampleEntry(idOf(2)));
  state.terminalCommands.push_back({"c1", "list", "ls -la", true});
  state.metricsCache[idOf(1)] = sampleMetrics();
  model::SSHSystemInfo info;
  info.error = "unreachable";
  state.sshSystemCache[idOf(2)] = info;

  base::Logger log(std::make_shared<CapturingSink>());
  auto text = encodeState(state);
  ASSERT_TRUE(text);
  auto back = decodeState(*text, log);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded texts covers all the written fields at once, without an equality
  // operator for the state.
  EXPECT_EQ(encoded(*back), *text);
  // A figure that was never measured must come back as absent and not as zero.
  EXPECT_FALSE(back->metricsCache.at(idOf(1)).diskPercent.has_value());
}

}  // namespace
}  // namespace tavix::store::testing

namespace tavix::store::testing {
namespace {

// The file is written straight out; its text is the indented tree's, byte
// for byte, so files written before and after read the same.
TEST(EncodeState, IsTheTextOfTheIndentedTree) {
  model::State state = model::DefaultState();
  state.pin.salt = "c2FsdA";
  state.pin.hash = "aGFzaA";
  // The largest value the field can hold; the table above shows 300 being refused.
  state.pin.threads = 255;
  for (int i = 1; i <= 3; ++i) {
    // Mixes characters of several bytes with a quote, a line break, a tab and a control character,
    // which JSON must escape.
    model::Server s = sampleServer(idOf(i), "服务器 \"" + std::to_string(i) + "\"\n\t\x01");
    // Neither sequence is valid UTF-8: the first lacks its second byte, and the other encodes a
    // surrogate. Both writers must treat such bytes alike.
    s.note = "broken \xC3 utf-8 \xED\xA0\x80";
    s.remoteVersion = "1.2.3";
    s.route.mode = "proxy";
    s.route.proxy = {"http", "proxy.lan", 3128, "u\\ser", true, 4};
    // The 120000000 nanoseconds are 0.12 seconds, so the time is written with a fraction.
    s.createdAt = base::Time::fromUnix(1714557600, 120000000);
    state.servers.push_back(s);
    // The product is not always the short decimal it seems: for i = 3 it is 0.30000000000000004,
    // so both writers must agree on the digits.
    model::MetricsSnapshot m = sampleMetrics(i * 0.1);
    // Large enough that the form with an exponent matters.
    m.diskPercent = 1e300;
    state.metricsCache[idOf(i)] = m;
  }
  state.sshEntries.push_back(sampleEntry(idOf(7)));
  state.terminalCommands.push_back({"c1", "list", "ls -la | grep \"x\"", true});
  model::SSHSystemInfo info;
  info.error = "unreachable";
  state.sshSystemCache[idOf(7)] = info;
  state.version = model::kStateVersion;

  auto text = encodeState(state);
  ASSERT_TRUE(text);
  // The generic writer builds a tree first and serves as the reference for the direct one.
  EXPECT_EQ(*text, base::dumpJsonIndented(base::toJson(state)));
  // The default state covers the other extreme, where the optional sections are missing and the
  // server list is empty.
  EXPECT_EQ(encodeState(model::DefaultState()), base::dumpJsonIndented(base::toJson(model::DefaultState())));
}

}  // namespace
}  // namespace tavix::store::testing
