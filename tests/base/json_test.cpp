/*
 * Exercises the mapping between C++ records and JSON that is driven by a `JsonSchema` for each
 * record type. The three records nest and embed one another, so one write or read passes through
 * several schemas. The later tests cover the text parser by itself: trailing content, the nesting
 * limit and the replacement of invalid bytes.
 */
#include "base/json.h"
#include "base/json_depth.h"

#include <gtest/gtest.h>

namespace tavix::base {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};
struct Outer {
  std::string id;
  std::string note;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, int64_t> byId;
  std::optional<double> figure;
  Time at;
  bool flag = false;
  uint8_t small = 0;
};
struct View {
  Outer outer;
  bool active = false;
};

}  // namespace

// A specialization can't be declared inside the unnamed namespace, so that one is closed first and
// reopened below. The schemas also have to come before the first test that converts these types.
template <>
struct JsonSchema<Inner> {
  static constexpr auto fields = std::make_tuple(field("name", &Inner::name), omitEmpty("count", &Inner::count));
};
template <>
struct JsonSchema<Outer> {
  static constexpr auto fields = std::make_tuple(
      field("id", &Outer::id), omitEmpty("note", &Outer::note), field("inner", &Outer::inner),
      omitEmpty("list", &Outer::list), omitEmpty("by_id", &Outer::byId), field("figure", &Outer::figure),
      omitEmpty("at", &Outer::at), omitEmpty("flag", &Outer::flag), omitEmpty("small", &Outer::small));
};
template <>
struct JsonSchema<View> {
  // `outer` gets no key of its own: its fields appear directly beside "active".
  static constexpr auto fields = std::make_tuple(embed(&View::outer), field("active", &View::active));
};

namespace {

TEST(Json, WritesInFieldOrderWithOmissions) {
  View v;
  v.outer.id = "x";
  v.outer.byId = {{"b", 2}, {"a", 1}};
  // An unset `figure` is written as null since its field isn't marked to be omitted, while the
  // zero `at` appears although it is: a zero time doesn't count as empty. Inside "inner", the
  // empty name stays and the zero count goes.
  EXPECT_EQ(
      toJsonText(v),
      R"({"id":"x","inner":{"name":""},"by_id":{"a":1,"b":2},"figure":null,"at":"0001-01-01T00:00:00Z","active":false})");
}

TEST(Json, LenientReadKeepsDefaultsAndIgnoresUnknownKeys) {
  Outer o;
  o.note = "kept";
  auto st = fromJson(Json::parse(R"({"id":"a","unknown":1,"note":null,"figure":12.5,"small":200})"), o);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(o.id, "a");
  EXPECT_EQ(o.note, "kept");
  EXPECT_EQ(o.figure, 12.5);
  EXPECT_EQ(o.small, 200);
}

TEST(Json, StrictReadRefusesUndeclaredKeysButKnowsEmbeddedOnes) {
  View v;
  EXPECT_TRUE(fromJson(Json::parse(R"({"id":"a","active":true})"), v, Strictness::Strict));
  auto st = fromJson(Json::parse(R"({"id":"a","bogus":true})"), v, Strictness::Strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unknown field \"bogus\"");
}

TEST(Json, RefusesWrongTypesAndOutOfRangeIntegers) {
  // One fault per text: 300 and -1 fall outside `uint8_t`, 1.5 is no integer, and "list" gets an
  // object where an array belongs.
  const char* bad[] = {R"({"id":5})",       R"({"small":300})",      R"({"small":-1})", R"({"inner":{"count":1.5}})",
                       R"({"flag":"yes"})", R"({"at":"yesterday"})", R"({"list":{}})"};
  for (const char* text : bad) {
    Outer o;
    EXPECT_FALSE(fromJson(Json::parse(text), o)) << text;
  }
}

TEST(Json, ParseReportsEmptyInputAndTrailingContentRules) {
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("{} x"));
  auto first = parseJson("{\"a\":1} trailing", true);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
}

// Wraps `inner` in `depth` levels, arrays at even indices and objects at odd ones: a depth of 3
// gives [{"k":[1]}]. Both kinds therefore count towards the limit.
std::string nested(size_t depth, std::string_view inner = "1") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  // The test comes before the decrement, so `i` runs from depth - 1 down to 0 without wrapping,
  // and a depth of 0 leaves `inner` bare.
  for (size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(Json, NestingPastTheLimitIsRefusedWithAndWithoutTrailingContent) {
  struct Case {
    std::string text;
    bool allowTrailing;
    bool ok;
  } cases[] = {
      {nested(kJsonMaxDepth), false, true},
      {nested(kJsonMaxDepth + 1), false, false},
      {nested(kJsonMaxDepth) + " trailing", true, true},
      {nested(kJsonMaxDepth + 1) + " trailing", true, false},
      // Brackets inside a text are no nesting.
      {nested(2, "\"" + std::string(1000, '[') + "\""), false, true},
      // Unclosed: refused for its depth long before its end.
      {std::string(8 << 20, '['), false, false},
      {std::string(8 << 20, '['), true, false},
  };
  for (const auto& tc : cases) {
    auto parsed = parseJson(tc.text, tc.allowTrailing);
    EXPECT_EQ(bool(parsed), tc.ok) << tc.text.substr(0, 40) << " (" << tc.text.size() << " bytes)";
    if (!tc.ok) {
      // The exact text matters for the unclosed inputs, which would also fail as malformed; this
      // shows that the depth check spoke first. The limit itself is still accepted, so 256 levels
      // pass and 257 don't.
      EXPECT_EQ(parsed.error().message(), "JSON nested deeper than 256 levels");
    }
  }
  // Malformed text within the limit keeps the parser's own message.
  auto broken = parseJson("[[1,]]");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("parse error"), std::string::npos) << broken.error().message();
}

TEST(Json, DumpReplacesInvalidUtf8) {
  Json j = std::string("bad \xff byte");
  EXPECT_EQ(dumpJson(j), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace tavix::base
