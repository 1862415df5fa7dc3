/*
 * Checks how connection addresses are put into one canonical form. Three tables of Case rows drive
 * parameterised tests over normalisers that return either a value or an error, and a refused row
 * must match the error text exactly. NormalizeAdminPath is tested with a plain loop because it
 * returns a bare string and has no failure to report. The last group builds Server records, mostly
 * variations on addressRecord, and checks which fields ConnectionTargetKey takes in and how they
 * are normalised before they are joined.
 */
#include "model/endpoint.h"

#include <gtest/gtest.h>

namespace tavix::model {
namespace {

const std::string kTavixIdMessage = "Tavix ID 必须为 3-32 位小写英文字母、数字或连字符，且不能以连字符开头或结尾";

// One table row, shared by the three parameterised suites. The meaning of want depends on fails,
// and rows are brace-initialised, so the member order here is the order of the values in the
// tables.
struct Case {
  std::string input;
  std::string want;  // result, or the exact error text when fails
  bool fails;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. The quotes make blank and padded inputs visible in a failure report.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class TavixIdTest : public testing::TestWithParam<Case> {};

// ASSERT rather than EXPECT guards the branch, because the next line reads the error or the value
// that the check has just established. The streamed operand is evaluated only when the assertion
// fails, which is exactly when the other alternative is the one present.
TEST_P(TavixIdTest, NormalisesOrRefuses) {
  const Case& c = GetParam();
  auto got = NormalizeTavixID(c.input);
  if (c.fails) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The rows sit on both sides of the length limits: 32 letters pass and 33 fail, "abc" passes and
// "ab" fails. The first row shows that trimming covers the ideographic space U+3000 as well as
// ASCII blanks, and that upper case is folded rather than refused.
INSTANTIATE_TEST_SUITE_P(Table, TavixIdTest,
                         testing::Values(Case{"  My-Box\u3000", "my-box", false}, Case{"abc", "abc", false},
                                         Case{std::string(32, 'a'), std::string(32, 'a'), false},
                                         Case{"a-1-b", "a-1-b", false}, Case{"ab", kTavixIdMessage, true},
                                         Case{std::string(33, 'a'), kTavixIdMessage, true},
                                         Case{"-abc", kTavixIdMessage, true}, Case{"abc-", kTavixIdMessage, true},
                                         Case{"a_b", kTavixIdMessage, true}, Case{"a.bc", kTavixIdMessage, true},
                                         Case{"", kTavixIdMessage, true}));

TEST(AdminPath, Normalises) {
  // Blank input and a lone "/" become the default "/@admin", but "//" and "///" come out empty, so
  // the default is not applied to a path that is empty only after its slashes are stripped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/@admin"},     {"  \t", "/@admin"},   {"/", "/@admin"},       {" / ", "/@admin"},
      {"panel", "/panel"}, {"/panel/", "/panel"}, {"panel///", "/panel"}, {"/a/b/", "/a/b"},
      {"//", ""},          {"///", ""},           {"/@admin", "/@admin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeAdminPath(in), want) << '"' << in << '"';
}

class AdminEntryTest : public testing::TestWithParam<Case> {};

TEST_P(AdminEntryTest, AcceptsOnlyOneSafePath) {
  const Case& c = GetParam();
  auto got = NormalizeAdminEntry(c.input);
  if (c.fails) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

const std::string kNotSingle = "管理入口必须是单一 URL 路径";
const std::string kParent = "管理入口不能包含上级路径";
const std::string kFormat = "管理入口格式无效";
const std::string kLength = "管理入口不能超过 512 个字符";

// The limit counts the leading slash: "/" plus 511 letters is 512 and passes, one more letter
// fails. Parent checks see through percent escapes, so "%2e%2e" and "%2E." are refused like "..",
// and so is ".." inside a name, as in "/a..b". Accepted escapes such as "%20" are returned still
// encoded. "//" gets the format error, whereas "//" followed by a host gets the single-path one.
INSTANTIATE_TEST_SUITE_P(Table, AdminEntryTest,
                         testing::Values(Case{"", "/@admin", false}, Case{"panel/", "/panel", false},
                                         Case{"/a%20b", "/a%20b", false}, Case{"/中文", "/中文", false},
                                         Case{"/" + std::string(511, 'a'), "/" + std::string(511, 'a'), false},
                                         Case{"/" + std::string(512, 'a'), kLength, true},
                                         Case{"/panel?x=1", kNotSingle, true}, Case{"/panel#top", kNotSingle, true},
                                         Case{"//evil.example/x", kNotSingle, true}, Case{"/a/%2e%2e/b", kParent, true},
                                         Case{"/a/%2E./b", kParent, true}, Case{"/a..b", kParent, true},
                                         Case{"/../etc", kParent, true}, Case{"//", kFormat, true},
                                         Case{"/a%zz", kFormat, true}, Case{"/a%2", kFormat, true},
                                         Case{"/a\x01b", kFormat, true}));

class EntryQueryTest : public testing::TestWithParam<Case> {};

TEST_P(EntryQueryTest, ChecksTheQuery) {
  const Case& c = GetParam();
  auto got = NormalizeEntryQuery(c.input);
  if (c.fails) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

const std::string kQueryFormat = "地址参数格式无效";

INSTANTIATE_TEST_SUITE_P(Table, EntryQueryTest,
                         testing::Values(Case{"", "", false}, Case{"  \u3000", "", false}, Case{"?", "", false},
                                         Case{" ?a=1&b=2 ", "a=1&b=2", false}, Case{"??a=1", "?a=1", false},
                                         Case{"a=%20&b=c+d&&flag", "a=%20&b=c+d&&flag", false},
                                         Case{std::string(4096, 'a'), std::string(4096, 'a'), false},
                                         Case{"?" + std::string(4096, 'a'), std::string(4096, 'a'), false},
                                         Case{std::string(4097, 'a'), "地址参数不能超过 4096 个字符", true},
                                         Case{"a=1 2", kQueryFormat, true}, Case{"a=1#x", kQueryFormat, true},
                                         Case{"a=1\tb", kQueryFormat, true},
                                         Case{std::string("a=\0", 3), kQueryFormat, true},
                                         Case{"a=%zz", kQueryFormat, true}, Case{"a=%4", kQueryFormat, true},
                                         Case{"a=1;b=2", kQueryFormat, true}));

// Fills every part that goes into an address key with a non-empty value, so a test can change one
// part at a time. tavixId stays empty, which is what selects the address form of the key.
Server addressRecord() {
  Server s;
  s.address = "panel.example.com";
  s.baseUrl = "https://panel.example.com";
  s.adminPath = "/@admin";
  s.entryQuery = "k=v";
  s.tlsOrigin = "https://panel.example.com";
  s.tlsFingerprint = std::string(64, 'a');
  return s;
}

TEST(ConnectionTargetKey, AddressKeyLayout) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL separators; converting from a plain literal would stop at
  // the first one. No separator here is followed by an octal digit, which would be absorbed into
  // the escape.
  EXPECT_EQ(ConnectionTargetKey(addressRecord()),
            "address:https://panel.example.com\0/@admin\0k=v\0https://panel.example.com\0"s + std::string(64, 'a'));
  // Once tavixId is set, baseUrl no longer counts. The three remaining parts are normalised first:
  // " My-Box " becomes "my-box", "panel/" becomes "/panel" and "?x=1" becomes "x=1".
  Server t;
  t.tavixId = " My-Box ";
  t.adminPath = "panel/";
  t.entryQuery = "?x=1";
  t.baseUrl = "https://ignored.example";
  EXPECT_EQ(ConnectionTargetKey(t), "tavix:my-box\0/panel\0x=1"s);
}

TEST(ConnectionTargetKey, IgnoresCaseTrailingSlashAndNonTargetFields) {
  const Server base = addressRecord();
  // Each copy departs from base in one respect, so the index printed on failure names the rule
  // that broke. Copy 4 changes several fields at once because none of them belongs to the key.
  std::vector<Server> same(6, base);
  same[0].baseUrl = " HTTPS://Panel.Example.COM ";
  same[1].tlsOrigin = "HTTPS://PANEL.example.com";
  same[2].tlsFingerprint = std::string(64, 'A');
  same[3].adminPath = "/@admin/";
  same[4].address = "other text";
  same[4].name = "renamed";
  same[4].username = "someone";
  same[4].route.mode = "proxy";
  same[5].entryQuery = " ?k=v";
  for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(ConnectionTargetKey(same[i]), ConnectionTargetKey(base)) << i;

  // One key part changes per copy. Clearing the fingerprint must also give a new key, so a record
  // with a pinned certificate and one without are different targets.
  std::vector<Server> differ(4, base);
  differ[0].baseUrl = "https://panel.example.com:8443";
  differ[1].adminPath = "/other";
  differ[2].entryQuery = "k=w";
  differ[3].tlsFingerprint = "";
  for (size_t i = 0; i < differ.size(); ++i) EXPECT_NE(ConnectionTargetKey(differ[i]), ConnectionTargetKey(base)) << i;
}

// "a=%zz" is a query that NormalizeEntryQuery refuses. Building the key does not fail on it: the
// trimmed text goes in as it stands, so two bad queries that differ only in outer blanks still
// share a key.
TEST(ConnectionTargetKey, InvalidQueryIsKeptTrimmed) {
  Server a = addressRecord(), b = addressRecord();
  a.entryQuery = " a=%zz ";
  b.entryQuery = "a=%zz";
  EXPECT_EQ(ConnectionTargetKey(a), ConnectionTargetKey(b));
  EXPECT_NE(ConnectionTargetKey(a).find("a=%zz"), std::string::npos);
}

TEST(ConnectionTargetKey, TavixAndAddressRecordsNeverShareAKey) {
  // A base URL crafted to look like the Tavix ID key still carries the
  // "address:" prefix, so the two kinds never collide.
  Server t;
  t.tavixId = "box";
  Server a;
  a.baseUrl = "tavix:box";
  EXPECT_NE(ConnectionTargetKey(t), ConnectionTargetKey(a));
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(ConnectionTargetKey(t).rfind("tavix:", 0), 0u);
  EXPECT_EQ(ConnectionTargetKey(a).rfind("address:", 0), 0u);
}

}  // namespace
}  // namespace tavix::model
