// Paths, mode texts, the File record and upload names: no server involved.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "sftpclient/client.h"
#include "sftpclient/file.h"
#include "sftpclient/path.h"
#include "sftpclient/session.h"

namespace tavix::sftpclient {
namespace {

TEST(PathTest, NormalizeCleansLikePosix) {
  struct Case {
    std::string in, want;
  };
  // The rules are trimming, including the full-width space U+3000, then collapsing slashes,
  // dropping "." and resolving "..". A relative path keeps leading ".." parts it cannot resolve,
  // while at the root they vanish, so "/../.." gives "/". Input with nothing left becomes ".".
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {" \u3000 ", "."},
                                         {" /srv//logs/ ", "/srv/logs"},
                                         {"a/./b/../c", "a/c"},
                                         {"../../x", "../../x"},
                                         {"/../..", "/"},
                                         {"a/..", "."},
                                         {"///", "/"},
                                         {"./", "."}}) {
    EXPECT_EQ(normalizePath(c.in), c.want) << "'" << c.in << "'";
  }
}

TEST(PathTest, JoinBaseAndDir) {
  EXPECT_EQ(joinPath("/tmp", "a/b/../c.txt"), "/tmp/a/c.txt");
  // Joining two empty parts stays empty, unlike normalizePath(""), which gives ".".
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("/srv", ""), "/srv");
  // The joined path is cleaned as a whole, so ".." can climb out of the base: the first removes
  // "srv", the second is dropped at the root, and "/etc" remains.
  EXPECT_EQ(joinPath("/srv", "../../etc"), "/etc");
  struct Case {
    std::string in, base, dir;
  };
  // A trailing slash is ignored for the base but still ends the folder part, so "a/b/" gives base
  // "b" and dir "a/b". The two results do not always join back to the input.
  for (const auto& c : std::vector<Case>{{"", ".", "."},
                                         {"/", "/", "/"},
                                         {"a", "a", "."},
                                         {"/a", "a", "/"},
                                         {"a/b/c.txt", "c.txt", "a/b"},
                                         {"a/b/", "b", "a/b"},
                                         {"//", "/", "/"}}) {
    EXPECT_EQ(basePath(c.in), c.base) << c.in;
    EXPECT_EQ(dirPath(c.in), c.dir) << c.in;
  }
}

TEST(FileTest, ModeStringShowsTypeSpecialBitsAndPermissions) {
  struct Case {
    uint32_t mode;
    std::string want;
  };
  // Type and special-bit letters come first, then nine permission characters, so the text grows
  // past ten when several apply: 0107000 is a regular file with three special bits and gives "ugt"
  // plus nine dashes. The leading "-" appears only when no letter does.
  for (const auto& c : std::vector<Case>{{0100644, "-rw-r--r--"},
                                         {040755, "drwxr-xr-x"},
                                         {0104755, "urwxr-xr-x"},
                                         {041777, "dtrwxrwxrwx"},
                                         {020666, "Dcrw-rw-rw-"},
                                         {060660, "Drw-rw----"},
                                         {0120777, "Lrwxrwxrwx"},
                                         {010600, "prw-------"},
                                         {0140755, "Srwxr-xr-x"},
                                         {0102750, "grwxr-x---"},
                                         {0107000, "ugt---------"},
                                         {0, "----------"}}) {
    EXPECT_EQ(modeString(c.mode), c.want) << std::oct << c.mode;
  }
}

TEST(FileTest, RecordFromInfoAndItsJson) {
  Attrs a;
  a.size = 42;
  a.permissions = 0104755;
  a.mtime = 1714552200;
  a.uid = 1001;
  a.gid = 1002;
  File f = fileFromInfo("/srv//bin", FileInfo{"tool", a});
  EXPECT_EQ(f.path, "/srv/bin/tool");
  EXPECT_EQ(f.permissions, 0755u);
  // The two numbers are decimal: permissions 493 is 0755, and mode_bits 2541 is 04755, that is
  // 2048 for set-user-ID plus 493. The file type bits are in neither.
  EXPECT_EQ(base::dumpJson(base::toJson(f)),
            R"({"name":"tool","path":"/srv/bin/tool","size":42,"mode":"urwxr-xr-x","permissions":493,"mode_bits":2541,)"
            R"("is_dir":false,"modified_at":"2024-05-01T08:30:00Z","uid":1001,"gid":1002})");

  // No attributes at all, in the starting folder; a size past the signed
  // range is held at its top.
  Attrs huge;
  // A plain cast of this value to int64_t would give -1, so the record has to clamp it.
  huge.size = UINT64_MAX;
  for (std::string dir : {"", "."}) {
    File g = fileFromInfo(dir, FileInfo{"x", huge});
    EXPECT_EQ(g.path, "x");
    EXPECT_EQ(g.size, INT64_MAX);
    EXPECT_EQ(g.modifiedAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(g.mode, "----------");
    EXPECT_EQ(g.uid, 0u);
  }
}

// Returns the same byte every time, which makes temporary names predictable here, and can be
// switched to fail.
class ScriptedRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t n) override {
    if (fail) return base::failMsg("no entropy");
    return std::string(n, '\xab');
  }
  bool fail = false;
};

TEST(UploadNameTest, RefusesWhatCannotBeAFileName) {
  // Refused are names that are empty after trimming, that stand for a folder, that hold control
  // characters (U+0085 is the two bytes c2 85), or that exceed 255 bytes by one.
  for (const std::string& bad : std::vector<std::string>{"", "  ", ".", "/", "///", "..", "dir/..", "a\tb", "a\nb",
                                                         "bell\x07", "del\x7f", "c1\xc2\x85x", std::string(256, 'a')}) {
    auto r = uploadFileName(bad);
    ASSERT_FALSE(r.has_value()) << base::quote(bad);
    EXPECT_TRUE(r.error().is(kErrInvalidUploadName));
    EXPECT_EQ(r.error().message(), "上传文件名无效");
  }
  // Only the last path component survives, after trimming.
  EXPECT_EQ(*uploadFileName(" a/b/c.txt "), "c.txt");
  EXPECT_EQ(*uploadFileName("dir/"), "dir");
  EXPECT_EQ(*uploadFileName("报告 2024.txt"), "报告 2024.txt");
  EXPECT_EQ(*uploadFileName(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(*uploadFileName("...x"), "...x");
}

TEST(UploadNameTest, TemporaryNamesAreHiddenRandomAndShortEnough) {
  ScriptedRandom random;
  // Eight random bytes are written as sixteen hex digits, so 0xab appears eight times.
  EXPECT_EQ(*temporaryUploadName("c.txt", random), ".c.txt.tavix-upload-abababababababab");
  // 255 bytes of three-byte characters: the cut falls on a character
  // boundary and the whole stays within 255 bytes.
  std::string wide;
  while (wide.size() + 3 <= 255) wide += "文";
  auto t = temporaryUploadName(wide, random);
  ASSERT_TRUE(t.has_value());
  EXPECT_LE(t->size(), 255u);
  // The leading dot, the 14-byte marker and 16 hex digits take 31 bytes, leaving 224. Of that 74
  // whole characters fit, 222 bytes, which makes 253 in total.
  EXPECT_GE(t->size(), 253u);
  EXPECT_TRUE(base::validUtf8(*t));
  EXPECT_TRUE(t->ends_with(".tavix-upload-abababababababab"));
  // Without random bytes the call must fail and not fall back to a guessable name.
  random.fail = true;
  EXPECT_FALSE(temporaryUploadName("c.txt", random).has_value());
}

TEST(TransferPlanTest, StatedSizesReplaceTheChunkAndTheBytesInFlightStay) {
  // 32 KiB times 256 requests is 8 MiB in flight, the budget the plans below divide by the new
  // chunk size.
  const TransferOptions eightMiB{.chunkSize = 32 * 1024, .maxInFlight = 256};
  struct Case {
    std::string name;
    TransferOptions options;
    std::optional<ServerLimits> limits;
    TransferPlan want;
  };
  // Limits are packet, read and write length, with 0 for not stated. With 261120-byte chunks the 8
  // MiB budget gives 32 requests, rounded down. A 65536-byte packet leaves 64512 for write data,
  // 1024 less, and so 130 requests. Smaller chunks never raise the count above maxInFlight, and
  // chunk and count never fall below 1.
  const std::vector<Case> cases = {
      {"no limits stated", eightMiB, std::nullopt, {32768, 256, 32768, 256}},
      // OpenSSH's sftp-server: 256 KiB packets, 255 KiB reads and writes.
      {"OpenSSH", eightMiB, ServerLimits{262144, 261120, 261120}, {261120, 32, 261120, 32}},
      {"limits not wanted",
       TransferOptions{.chunkSize = 32768, .maxInFlight = 256, .serverLimits = false},
       ServerLimits{262144, 261120, 261120},
       {32768, 256, 32768, 256}},
      {"reads beyond one packet of ours", eightMiB, ServerLimits{0, 1 << 20, 0}, {261120, 32, 32768, 256}},
      {"small stated sizes never add requests", eightMiB, ServerLimits{0, 4096, 1000}, {4096, 256, 1000, 256}},
      {"writes kept within the stated packet", eightMiB, ServerLimits{65536, 0, 1 << 20}, {32768, 256, 64512, 130}},
      {"a packet too small for a head", eightMiB, ServerLimits{100, 0, 0}, {32768, 256, 1, 256}},
      {"no requests asked for still makes one",
       TransferOptions{.chunkSize = 0, .maxInFlight = 0},
       ServerLimits{0, 65536, 0},
       {65536, 1, 32768, 1}},
  };
  for (const auto& c : cases) {
    const TransferPlan got = planTransfers(c.options, c.limits);
    EXPECT_EQ(got.readChunk, c.want.readChunk) << c.name;
    EXPECT_EQ(got.readsInFlight, c.want.readsInFlight) << c.name;
    EXPECT_EQ(got.writeChunk, c.want.writeChunk) << c.name;
    EXPECT_EQ(got.writesInFlight, c.want.writesInFlight) << c.name;
  }
}

}  // namespace
}  // namespace tavix::sftpclient
