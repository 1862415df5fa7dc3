// The file API's rules without a connection: its paths, mode texts,
// owners and the header that names a download.
#include "gateway/ssh/ssh_file_rules.h"

#include <gtest/gtest.h>

namespace tavix::gateway {
namespace {

// Calls the rule functions directly with fixed inputs and compares the whole result, including the
// exact wording of error messages, so a reworded message fails here too. No test shares state with
// another, and a row can be added to a table without touching the rest.
TEST(SSHFileRules, DefaultPaths) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {" \u3000", "."}, {"/srv//logs/", "/srv/logs"}, {" a/./b/../c ", "a/c"}, {"/..", "/"}}) {
    EXPECT_EQ(defaultSFTPPath(in), want) << in;
  }
}

TEST(SSHFileRules, ModeTexts) {
  struct Case {
    std::string text;
    int64_t chmod;       // -1: refused
    int64_t permission;  // -1: too short or long, -2: not octal
    // True where four digits follow any prefix, even if the first is 0: "755" and "0755" give the
    // same bits but differ here.
    bool namesSpecial = false;
  };
  // The two parsers disagree on purpose in several rows. "0O755" is refused only by chmod, while
  // "75" and "07555" are refused only by the permission parser, which counts digits. It checks
  // length before digits, so "8" gets the length message and "7a5" the digit one.
  const Case cases[] = {
      {"755", 0755, 0755},
      {" 0o755 ", 0755, 0755},
      {"0O755", -1, 0755},
      {"0755", 0755, 0755, true},
      {"4755", 04755, 04755, true},
      {"0o7777", 07777, 07777, true},
      {"8", -1, -1},
      {"", -1, -1},
      {"10000", -1, -1},
      {"75", 075, -1},
      {"07555", 07555, -1},
      {"7a5", -1, -2},
      {"0o", -1, -1},
      {"-755", -1, -2},
  };
  for (const auto& c : cases) {
    auto chmod = parseChmodMode(c.text);
    if (c.chmod < 0) {
      ASSERT_FALSE(chmod.has_value()) << c.text;
      EXPECT_EQ(chmod.error().message(), "远程权限必须是八进制，例如 755") << c.text;
    } else {
      ASSERT_TRUE(chmod.has_value()) << c.text;
      EXPECT_EQ(*chmod, c.chmod) << c.text;
    }
    auto permission = parseSSHFileMode(c.text);
    if (c.permission == -1) {
      ASSERT_FALSE(permission.has_value()) << c.text;
      EXPECT_EQ(permission.error().message(), "远程权限必须是 3 或 4 位八进制，例如 755") << c.text;
    } else if (c.permission == -2) {
      ASSERT_FALSE(permission.has_value()) << c.text;
      EXPECT_EQ(permission.error().message(), "远程权限只能包含 0 至 7 的八进制数字") << c.text;
    } else {
      ASSERT_TRUE(permission.has_value()) << c.text;
      EXPECT_EQ(permission->bits, c.permission) << c.text;
      EXPECT_EQ(permission->namesSpecialBits, c.namesSpecial) << c.text;
    }
  }
}

TEST(SSHFileRules, Owners) {
  // 4294967295 is the largest unsigned 32-bit value, so it is the last id accepted and one more is
  // out of range.
  EXPECT_TRUE(validateSFTPOwner(0, 4294967295));
  EXPECT_EQ(validateSFTPOwner(-1, 0).error().message(), "UID 和 GID 不能为负数");
  EXPECT_EQ(validateSFTPOwner(0, -5).error().message(), "UID 和 GID 不能为负数");
  EXPECT_EQ(validateSFTPOwner(0, 4294967296).error().message(), "UID 和 GID 超出有效范围");
}

TEST(SSHFileRules, AttachmentNames) {
  // Three forms appear: a bare name, a quoted one with quotes and backslashes escaped, and a
  // percent-encoded one for control or non-ASCII characters. Encoding CR LF as %0D%0A keeps a name
  // from starting a header line of its own.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"report.tar.gz", "attachment; filename=report.tar.gz"},
      {"my report (1).txt", "attachment; filename=\"my report (1).txt\""},
      {"say \"hi\"\\.txt", "attachment; filename=\"say \\\"hi\\\"\\\\.txt\""},
      {"报告 2024.txt", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%202024.txt"},
      {"a\r\nSet-Cookie: x=1", "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {"tab\there;%", "attachment; filename*=utf-8''tab%09here%3B%25"},
      {"", "attachment; filename=\"\""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(attachmentDisposition(name), want) << name;
}

}  // namespace
}  // namespace tavix::gateway
