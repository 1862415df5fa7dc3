#include "base/base64.h"
#include "base/random.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace tavix::base {
namespace {

TEST(Text, TrimsUnicodeSpace) {
  EXPECT_EQ(trimSpace("\u3000 name\u00a0\t"), "name");
  EXPECT_EQ(trimSpace("\u2003a b\u2029"), "a b");
  EXPECT_TRUE(isBlank("\u3000\u00a0 \n"));
  EXPECT_FALSE(isBlank("\u3000x"));
  EXPECT_EQ(trimSpace(" \xff "), "\xff");  // invalid bytes are not space
}

TEST(Text, CountsCodePoints) {
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount("服务器"), 3u);
  EXPECT_EQ(runeCount("a\xff\xfe"), 3u);
}

TEST(Text, CutsAtCodePointBoundary) {
  const std::string s = "ab服务";  // 2 + 3 + 3 bytes
  EXPECT_EQ(cutUtf8(s, 8), s);
  EXPECT_EQ(cutUtf8(s, 7), "ab服");
  EXPECT_EQ(cutUtf8(s, 5), "ab服");
  EXPECT_EQ(cutUtf8(s, 4), "ab");
  EXPECT_EQ(cutUtf8(s, 2), "ab");
  EXPECT_TRUE(validUtf8(cutUtf8(s, 6)));
}

TEST(Text, QuotesLikeGo) { EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""); }

TEST(Base64, ThreeForms) {
  const std::string bytes = "\xfb\xff\x01";
  EXPECT_EQ(base64StdEncode(bytes), "+/8B");
  EXPECT_EQ(base64StdEncode("ab"), "YWI=");
  EXPECT_EQ(base64RawStdEncode("ab"), "YWI");
  EXPECT_EQ(base64RawUrlEncode(bytes), "-_8B");
  EXPECT_EQ(*base64StdDecode("YWI="), "ab");
  EXPECT_EQ(*base64RawStdDecode("YWI"), "ab");
  EXPECT_EQ(*base64RawUrlDecode("-_8B"), bytes);
  EXPECT_FALSE(base64RawStdDecode("YWI="));  // raw refuses padding
  EXPECT_FALSE(base64StdDecode("YWI"));      // padded needs it
  EXPECT_FALSE(base64StdDecode("-_8B"));     // wrong alphabet
  EXPECT_FALSE(base64RawStdDecode("Y"));     // impossible length
  EXPECT_EQ(*base64StdDecode("YW\r\nI="), "ab");
}

TEST(Random, TokenLengthsAndAlphabet) {
  SystemRandom random;
  for (auto [n, len] : {std::pair{32u, 43u}, {24u, 32u}, {9u, 12u}}) {
    auto t = randomToken(random, n);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), len);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  auto id = newId(random);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tavix::base
