// The permission walk over an in-memory tree: the order of changes, links
// left alone, and where each kind of failure stops it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sftpclient/path.h"
#include "sftpclient/permissions.h"

namespace tavix::sftpclient {
namespace {

// Stands in for the remote side: types answers lstat and order gives readDir its entries. A chmod
// or chown leaves the tree as it is and is appended to log as text, which the tests compare.
// failing names the operations to refuse, spelled as in the log.
class TreeClient final : public PermissionClient {
 public:
  // path -> type bits; a directory's entries are the paths right below it,
  // in insertion order.
  void add(const std::string& path, uint32_t type) {
    types[path] = type;
    order.push_back(path);
  }
  base::Status chmod(std::string_view path, uint32_t mode) override {
    // The mode is logged in decimal, so 0640 appears as 416 in the expected values.
    return record("chmod " + std::string(path) + " " + std::to_string(mode));
  }
  base::Status chown(std::string_view path, uint32_t uid, uint32_t gid) override {
    return record("chown " + std::string(path) + " " + std::to_string(uid) + ":" + std::to_string(gid));
  }
  base::Result<Attrs> lstat(std::string_view path) override {
    if (auto f = failing.find("lstat " + std::string(path)); f != failing.end()) return base::failMsg("lstat broke");
    auto it = types.find(std::string(path));
    if (it == types.end()) return base::failMsg("no such item");
    Attrs a;
    // Type and special bits come from add and the nine permission bits are fixed: kModeDirectory |
    // 02000 is reported as a directory with 02644.
    a.permissions = it->second | 0644;
    return a;
  }
  base::Result<std::vector<DirEntry>> readDir(std::string_view path) override {
    if (failing.contains("readdir " + std::string(path))) return base::failMsg("readdir broke");
    std::vector<DirEntry> out;
    for (const auto& p : order) {
      // The entries carry empty attributes, so the walk has to learn a child's type from lstat.
      if (p != path && dirPath(p) == path) out.push_back(DirEntry{basePath(p), Attrs{}});
    }
    return out;
  }

  std::map<std::string, uint32_t> types;
  std::vector<std::string> order;
  std::vector<std::string> log;
  std::set<std::string> failing;

 private:
  base::Status record(std::string op) {
    bool fail = false;
    // Matching is by prefix: "chown /t 7" refuses /t alone, while "chown /t" would also refuse the
    // paths below it. lstat and readDir look for the exact text instead. A refused operation is
    // not logged.
    for (const auto& f : failing) fail = fail || op.starts_with(f);
    if (fail) return base::failMsg("refused");
    log.push_back(std::move(op));
    return {};
  }
};

TreeClient sampleTree() {
  TreeClient t;
  t.add("/t", kModeDirectory);
  t.add("/t/a", kModeRegular);
  t.add("/t/sub", kModeDirectory);
  t.add("/t/sub/b", kModeRegular);
  t.add("/t/sub/link", kModeLink);
  t.add("/t/dirlink", kModeLink);
  t.add("/t/sub/deeper", kModeDirectory);
  t.add("/t/pipe", kModeFifo);
  return t;
}

TEST(PermissionWalkTest, ChildrenFirstOwnerBeforeModeLinksSkipped) {
  TreeClient t = sampleTree();
  // The blanks and the trailing slash are part of the test, as are the type bits in 0104755: the
  // log must show /t and 2541, which is 04755.
  auto out = setPermissions(t, " /t/ ", 0104755, 7, 8, true, SpecialBits::AsChanged);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.changed, 6u);
  // Owner before mode matters because a chown can clear the set-user-id and set-group-id bits that
  // the chmod has just set.
  const std::vector<std::string> want{
      "chown /t/a 7:8",          "chmod /t/a 2541",          "chown /t/sub/b 7:8", "chmod /t/sub/b 2541",
      "chown /t/sub/deeper 7:8", "chmod /t/sub/deeper 2541", "chown /t/sub 7:8",   "chmod /t/sub 2541",
      "chown /t/pipe 7:8",       "chmod /t/pipe 2541",       "chown /t 7:8",       "chmod /t 2541"};
  EXPECT_EQ(t.log, want);
}

// Each item's set-user-id, set-group-id and sticky bits stay unless the
// change names them: as the path's own bits that it alters.
TEST(PermissionWalkTest, SpecialBitsStayUnlessTheChangeAltersThem) {
  struct Case {
    const char* name;
    uint32_t mode;
    SpecialBits special;
    std::vector<std::string> chmods;  // a, sub/b, sub, t
  };
  // In decimal 0750 is 488, and set-user-id, set-group-id and sticky add 2048, 1024 and 512. For
  // "sticky added", /t has 02000, so 03750 alters 01000 alone: a keeps its 04000 and gets 2048 +
  // 512 + 488 = 3048, sub gets 1000 and /t gets 2024.
  const Case cases[] = {
      {"nine bits only", 0750, SpecialBits::Keep, {"2536", "488", "488", "1512"}},
      {"the path's own bits sent back", 02750, SpecialBits::AsChanged, {"2536", "488", "488", "1512"}},
      {"set-group-id cleared on the path", 0750, SpecialBits::AsChanged, {"2536", "488", "488", "488"}},
      {"sticky added", 03750, SpecialBits::AsChanged, {"3048", "1000", "1000", "2024"}},
      {"set-user-id named but already on the file", 06750, SpecialBits::AsChanged, {"2536", "2536", "2536", "3560"}},
  };
  for (const auto& c : cases) {
    TreeClient t;
    t.add("/t", kModeDirectory | 02000);
    t.add("/t/a", kModeRegular | 04000);
    t.add("/t/sub", kModeDirectory);
    t.add("/t/sub/b", kModeRegular);
    auto out = setPermissions(t, "/t", c.mode, 1, 2, true, c.special);
    ASSERT_TRUE(out.status) << c.name;
    std::vector<std::string> chmods;
    for (const auto& op : t.log)
      if (op.starts_with("chmod ")) chmods.push_back(op.substr(op.rfind(' ') + 1));
    EXPECT_EQ(chmods, c.chmods) << c.name;
  }
  // A single item keeps its own bits the same way.
  TreeClient t;
  t.add("/f", kModeRegular | 06000);
  ASSERT_TRUE(setPermissions(t, "/f", 0700, 1, 2, false).status);
  // The fake's chmod does not alter types, so this call starts from 06000 again. 04700 differs
  // from that in 02000, which is cleared: 2048 + 448 = 2496.
  ASSERT_TRUE(setPermissions(t, "/f", 04700, 1, 2, false, SpecialBits::AsChanged).status);
  EXPECT_EQ(t.log, (std::vector<std::string>{"chown /f 1:2", "chmod /f 3520", "chown /f 1:2", "chmod /f 2496"}));
}

TEST(PermissionWalkTest, SingleItemsAndRefusals) {
  TreeClient t = sampleTree();
  auto one = setPermissions(t, "/t/a", 0640, 1, 2, false);
  ASSERT_TRUE(one.status);
  EXPECT_EQ(one.changed, 1u);
  EXPECT_EQ(t.log, (std::vector<std::string>{"chown /t/a 1:2", "chmod /t/a 416"}));

  auto link = setPermissions(t, "/t/sub/link", 0640, 1, 2, false);
  EXPECT_TRUE(link.status.error().is(kErrPermissionsOnLink));
  auto linkRecursive = setPermissions(t, "/t/dirlink", 0640, 1, 2, true);
  EXPECT_TRUE(linkRecursive.status.error().is(kErrPermissionsOnLink));
  auto file = setPermissions(t, "/t/a", 0640, 1, 2, true);
  EXPECT_TRUE(file.status.error().is(kErrRecursiveNeedsDirectory));
  auto missing = setPermissions(t, "/none", 0640, 1, 2, false);
  EXPECT_EQ(missing.status.error().message(), "读取远程项目信息失败：no such item");
  // Still the two entries of the first call: the refusals came before any change.
  EXPECT_EQ(t.log.size(), 2u);
}

TEST(PermissionWalkTest, TheFirstErrorEndsTheWalkWithTheCountSoFar) {
  struct Case {
    std::string failing;
    uint64_t changed;
    std::string message;
  };
  // The walk order is a, sub/b, sub/deeper, sub, pipe, t, and an item counts once both its changes
  // are done. A refused chmod on deeper therefore leaves 2, although its chown went through, and a
  // refusal on /t itself leaves 5.
  for (const auto& c : std::vector<Case>{
           {"readdir /t", 0, "读取远程目录失败：readdir broke"},
           {"readdir /t/sub", 1, "读取远程目录失败：readdir broke"},
           {"lstat /t/sub/b", 1, "读取远程项目信息失败：lstat broke"},
           {"chown /t/sub/b", 1, "修改远程所有者失败：refused"},
           {"chmod /t/sub/deeper", 2, "修改远程权限失败：refused"},
           {"chown /t 7", 5, "修改远程所有者失败：refused"},
       }) {
    TreeClient t = sampleTree();
    t.failing.insert(c.failing);
    auto out = setPermissions(t, "/t", 0755, 7, 8, true);
    ASSERT_FALSE(out.status) << c.failing;
    EXPECT_EQ(out.status.error().message(), c.message) << c.failing;
    EXPECT_EQ(out.changed, c.changed) << c.failing;
    // A refused owner change leaves that item's mode alone.
    if (c.failing.starts_with("chown")) {
      // Cuts the path out of the failing entry: "chown /t 7" gives /t, and an entry with no second
      // space gives all the rest.
      for (const auto& op : t.log)
        EXPECT_FALSE(op.starts_with("chmod " + c.failing.substr(6, c.failing.find(' ', 6) - 6) + " ")) << op;
    }
  }
}

}  // namespace
}  // namespace tavix::sftpclient
