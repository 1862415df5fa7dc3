// Records written straight out give exactly the text of their tree, compact
// and indented, whatever their texts and numbers hold.
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavix::base {
namespace {

struct Leaf {
  std::string text;
  double number = 0;
  std::optional<double> maybe;
};
// Holds one member for each kind of value the writer has to handle, so a single record compares
// them all.
struct Branch {
  std::string id;
  std::string note;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> byKey;
  std::vector<std::string> words;
  Time at;
  bool flag = false;
  uint8_t small = 0;
  int64_t big = 0;
  uint64_t huge = 0;
  Json extra;
};
// Carries a `Branch` twice: `branch` is embedded, with its keys at the top level, and `spare` sits
// under its own key, one level deeper.
struct Tree {
  Branch branch;
  bool active = false;
  std::optional<Branch> spare;
};

}  // namespace

// The unnamed namespace is closed around the schemas because a specialization has to stand in a
// namespace enclosing its template.
template <>
struct JsonSchema<Leaf> {
  static constexpr auto fields =
      std::make_tuple(field("text", &Leaf::text), omitEmpty("number", &Leaf::number), field("maybe", &Leaf::maybe));
};
template <>
struct JsonSchema<Branch> {
  // Omitted and kept fields alternate, so the separators have to come out right whichever
  // neighbours are left out.
  static constexpr auto fields = std::make_tuple(
      field("id", &Branch::id), omitEmpty("note", &Branch::note), field("leaf", &Branch::leaf),
      omitEmpty("leaves", &Branch::leaves), field("by_key", &Branch::byKey), field("words", &Branch::words),
      field("at", &Branch::at), omitEmpty("flag", &Branch::flag), field("small", &Branch::small),
      field("big", &Branch::big), field("huge", &Branch::huge), omitEmpty("extra", &Branch::extra));
};
template <>
struct JsonSchema<Tree> {
  static constexpr auto fields =
      std::make_tuple(embed(&Tree::branch), field("active", &Tree::active), omitEmpty("spare", &Tree::spare));
};

namespace {

std::string indented(const Tree& t) {
  std::string out;
  JsonWriter w(out, 2);
  w.value(t);
  return out;
}

// The tree route is the reference: any change to the text of `dumpJson` or `dumpJsonIndented` has
// to be matched in the writer, or this fails.
void expectSameAsTree(const Tree& t) {
  EXPECT_EQ(writeJson(t), dumpJson(toJson(t)));
  EXPECT_EQ(indented(t), dumpJsonIndented(toJson(t)));
}

TEST(JsonWriter, EmptyRecordsListsAndMaps) {
  expectSameAsTree(Tree{});
  Tree t;
  // The optional is now set, though everything in it is still at its default.
  t.spare = Branch{};
  expectSameAsTree(t);
}

TEST(JsonWriter, TextsOfEveryKind) {
  // The invalid sequences differ in kind: C0 80 is an overlong nul, ED A0 80 encodes the surrogate
  // D800, F4 90 80 80 would be 110000 hex, one past the last code point, and E4 B8 lacks its third
  // byte.
  const std::vector<std::string> texts = {
      "plain",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f and nul ") + '\0' + " end",
      "delete \x7f",
      "中文 ümlaut €",
      "emoji \xF0\x9F\x98\x80",
      "lone continuation \x80 here",
      "overlong \xC0\x80",
      "surrogate \xED\xA0\x80",
      "above the range \xF4\x90\x80\x80",
      "cut at the end \xE4\xB8",
      "\xFF\xFE",
      // Long runs read eight bytes at a time: specials on and beside the
      // edges of those runs, and the bytes around the ones that need escapes.
      "0123456\\89abcdef\"",
      "01234567\x1f" + std::string(16, 'x') + "\x01\"" + std::string(7, 'y'),
      "\x1f !#[]^_`~\x7f" + std::string(9, 'z') + "\xC3\xA9",
      "abcdefg\xE4\xB8\xADhijklmn\xC0",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Tree t;
    t.branch.id = text;
    t.branch.note = text;
    t.branch.leaf.text = text;
    t.branch.words = {text, "", text};
    // The text serves as a map key too, since keys need the same escaping as values.
    t.branch.byKey[text] = Leaf{text, 1, std::nullopt};
    expectSameAsTree(t);
  }
}

TEST(JsonWriter, NumbersOfEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // Includes both zeros, the smallest subnormal, and NaN and the infinities, for which JSON has no
  // number form; the writer has to treat them just as the tree does.
  const std::vector<double> numbers = {0.0,   -0.0, 1.0,           12.5,   0.1,          1e-7, 1e21, 1e300,
                                       -3.25, 1e16, 123456789.125, 5e-324, std::nan(""), inf,  -inf};
  for (double n : numbers) {
    SCOPED_TRACE(n);
    Tree t;
    t.branch.leaf = Leaf{"n", n, n};
    t.branch.leaves = {Leaf{"a", n, std::nullopt}, Leaf{"b", 0, n}};
    expectSameAsTree(t);
  }
  Tree t;
  t.branch.small = 255;
  // The lowest value has no positive counterpart in `int64_t`, so negating it before printing its
  // digits would overflow.
  t.branch.big = std::numeric_limits<int64_t>::min();
  t.branch.huge = std::numeric_limits<uint64_t>::max();
  t.branch.flag = true;
  t.active = true;
  t.branch.at = Time::fromUnix(1714557600, 500000000);
  expectSameAsTree(t);
  t.branch.big = std::numeric_limits<int64_t>::max();
  t.branch.at = Time::fromUnix(-5, 1);
  expectSameAsTree(t);
}

TEST(JsonWriter, TimesOfEveryKind) {
  Tree t;
  // The edges are those of days and years: one nanosecond before the epoch, midnight a day earlier
  // and the second before that, then the last second of year 9999, the first of year 10000, and
  // the second before year 1.
  const std::vector<Time> times = {
      Time(),
      Time::fromUnix(0),
      Time::fromUnix(-1, 999999999),
      Time::fromUnix(-86400),
      Time::fromUnix(-86401, 5),
      Time::fromUnix(1714557600, 120000000),
      Time::fromUnix(1714557600 + 86399, 1),
      Time::fromUnix(1714557600 + 86400, 100),
      Time::fromUnix(253402300799, 999999999),
      Time::fromUnix(253402300800),
      Time::fromUnix(-62135596801),
      Time::fromCivil(-1, 12, 31, 23, 59, 59),
  };
  for (const Time& at : times) {
    SCOPED_TRACE(at.rfc3339());
    t.branch.at = at;
    // The list keeps growing, so each round also writes the earlier times again as plain texts.
    t.branch.leaves.push_back(Leaf{at.rfc3339(), 0, std::nullopt});
    expectSameAsTree(t);
  }
  // One writer across days, back and forth.
  std::string out;
  // The same writer is kept for the whole array, so anything it remembers from one time must not
  // leak into the next. The third value is exactly 86400 seconds after the first, and -5 falls
  // before the epoch.
  JsonWriter w(out);
  w.beginArray();
  std::string expected = "[";
  for (int64_t s : {1714557600LL, 1714557601LL, 1714644000LL, 1714557602LL, -5LL, 1714557603LL}) {
    const Time at = Time::fromUnix(s, static_cast<int32_t>(s % 7) * 1000);
    w.time(at);
    // Longer than 1 means that something follows the opening bracket, so a comma is due.
    if (expected.size() > 1) expected += ",";
    expected += "\"" + at.rfc3339() + "\"";
  }
  w.endArray();
  EXPECT_EQ(out, expected + "]");
}

TEST(JsonWriter, NestedTreesKeepTheirOwnForm) {
  Tree t;
  // The control character needs an escape inside the nested tree as well, and the empty array and
  // object test the indented form.
  t.branch.extra = Json::parse(R"({"z":[1,2,{"y":null}],"a":{"b":"c\u0001"},"e":[],"o":{}})");
  t.branch.leaves = {Leaf{"x", 2, 3}, Leaf{"y", 0, std::nullopt}};
  // Copies the branch with its `extra`, so the same tree is also written one level deeper.
  t.spare = t.branch;
  expectSameAsTree(t);
}

TEST(JsonWriter, HandWrittenObjectsAroundRecords) {
  Tree t;
  t.branch.id = "r";
  // The text already there has to survive: the writer appends to `out` and doesn't clear it.
  std::string out = "<";
  JsonWriter w(out);
  w.beginObject();
  w.key("first \"key\"");
  // A whole record goes between hand-written keys, and no call here writes a comma: the writer has
  // to place them all.
  w.value(t);
  w.key("list");
  w.beginArray();
  w.integer(-1);
  w.unsignedInteger(2);
  w.number(0.5);
  w.null();
  w.boolean(false);
  w.string("s");
  w.endArray();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.endObject();
  out += ">";
  // The keys are added in the order they were written above, which the ordered tree has to keep
  // for the texts to match.
  OrderedJson tree = OrderedJson::object();
  tree["first \"key\""] = toJson(t);
  tree["list"] = OrderedJson::array({-1, 2u, 0.5, nullptr, false, "s"});
  tree["empty"] = OrderedJson::object();
  EXPECT_EQ(out, "<" + dumpJson(tree) + ">");
}

}  // namespace
}  // namespace tavix::base
