/*
 * Changes the mode and owner of a remote item or a directory tree through the PermissionClient
 * interface. setPermissions looks the path up, refuses a link and works out once which special
 * bits the change names; that mask goes to applyPermission for one item or to
 * applyPermissionsRecursive for a tree. The walk lists a directory on entry, looks up its entries
 * one at a time and uses applyPermission on those that are not links. ClientPermissions turns the
 * interface's calls into requests of a Client.
 */
#include "sftpclient/permissions.h"

#include <string>

#include "sftpclient/path.h"

namespace tavix::sftpclient {

namespace {

constexpr std::string_view kReadItemFailed = "读取远程项目信息失败：";
constexpr std::string_view kReadDirFailed = "读取远程目录失败：";

// One directory being walked: its attributes, its entries and the next one
// to visit.
struct Level {
  std::string path;
  Attrs info;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

}  // namespace

uint32_t permissionModeFor(uint32_t current, uint32_t mode, uint32_t changed) {
  changed &= 07000;
  // With current 04755, mode 02775 and changed 02000 the parts are 0775, 02000 and 04000, so the
  // item gets 06775.
  return (mode & 0777) | (mode & changed) | (current & 07000 & ~changed);
}

base::Status applyPermission(PermissionClient& client, std::string_view path, const Attrs& info, uint32_t mode,
                             uint32_t changed, uint32_t uid, uint32_t gid) {
  // Without known permissions the current mode counts as 0, so a special bit is then set only if
  // both `changed` and `mode` have it.
  const uint32_t next = permissionModeFor(info.permissions.value_or(0), mode, changed);
  if (auto r = client.chown(path, uid, gid); !r)
    return base::fail(base::Error::wrap("修改远程所有者失败：", r.error()));
  if (auto r = client.chmod(path, next); !r) {
    return base::fail(base::Error::wrap("修改远程权限失败：", r.error()));
  }
  return {};
}

PermissionsOutcome applyPermissionsRecursive(PermissionClient& client, std::string_view path, const Attrs& info,
                                             uint32_t mode, uint32_t changed, uint32_t uid, uint32_t gid) {
  PermissionsOutcome out;
  if (info.isLink()) return out;
  if (!info.isDirectory()) {
    out.status = applyPermission(client, path, info, mode, changed, uid, gid);
    if (out.status) out.changed = 1;
    return out;
  }
  // An explicit stack rather than recursion: a deep tree must not exhaust the
  // thread's stack.
  std::vector<Level> stack;
  auto enter = [&](std::string dir, const Attrs& dirInfo) -> base::Status {
    auto entries = client.readDir(dir);
    if (!entries) return base::fail(base::Error::wrap(kReadDirFailed, entries.error()));
    // The push may reallocate the stack, so a reference to a Level taken before calling enter must
    // not be used afterwards.
    stack.push_back(Level{std::move(dir), dirInfo, std::move(*entries), 0});
    return {};
  };
  if (auto r = enter(std::string(path), info); !r) {
    out.status = r;
    return out;
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      // All entries are done, so the directory itself follows. Doing it earlier could lock the
      // walk out: mode 0600, for example, takes away the search permission needed to reach the
      // children. Path and attributes are taken out first because the pop destroys the Level.
      std::string dir = std::move(level.path);
      const Attrs dirInfo = level.info;
      stack.pop_back();
      if (auto r = applyPermission(client, dir, dirInfo, mode, changed, uid, gid); !r) {
        out.status = r;
        return out;
      }
      ++out.changed;
      continue;
    }
    // The index moves on before the child is handled, so the walk resumes with the next entry when
    // a child directory has been finished.
    std::string child = joinPath(level.path, level.entries[level.next++].name);
    // Fresh attributes of the entry itself: what the listing said may be
    // stale, and a link must be recognised as a link.
    auto attrs = client.lstat(child);
    if (!attrs) {
      out.status = base::fail(base::Error::wrap(kReadItemFailed, attrs.error()));
      return out;
    }
    if (attrs->isLink()) continue;
    if (attrs->isDirectory()) {
      if (auto r = enter(std::move(child), *attrs); !r) {
        out.status = r;
        return out;
      }
      continue;
    }
    if (auto r = applyPermission(client, child, *attrs, mode, changed, uid, gid); !r) {
      out.status = r;
      return out;
    }
    ++out.changed;
  }
  return out;
}

PermissionsOutcome setPermissions(PermissionClient& client, std::string_view path, uint32_t mode, uint32_t uid,
                                  uint32_t gid, bool recursive, SpecialBits special) {
  PermissionsOutcome out;
  const std::string p = normalizePath(path);
  auto info = client.lstat(p);
  if (!info) {
    out.status = base::fail(base::Error::wrap(kReadItemFailed, info.error()));
    return out;
  }
  if (info->isLink()) {
    out.status = base::fail(kErrPermissionsOnLink);
    return out;
  }
  // What the change names, measured against the path the user looked at.
  const uint32_t changed = special == SpecialBits::AsChanged ? (mode ^ info->permissions.value_or(0)) & 07000 : 0;
  if (recursive) {
    if (!info->isDirectory()) {
      out.status = base::fail(kErrRecursiveNeedsDirectory);
      return out;
    }
    return applyPermissionsRecursive(client, p, *info, mode, changed, uid, gid);
  }
  out.status = applyPermission(client, p, *info, mode, changed, uid, gid);
  if (out.status) out.changed = 1;
  return out;
}

base::Status ClientPermissions::chmod(std::string_view path, uint32_t mode) {
  Attrs a;
  // The mask drops file type bits, which share the mode word with the permissions.
  a.permissions = mode & 07777;
  return client_.setstat(path, a);
}

base::Status ClientPermissions::chown(std::string_view path, uint32_t uid, uint32_t gid) {
  // Both ids are filled in together because SFTP version 3 has one flag for the pair and cannot
  // send one alone.
  Attrs a;
  a.uid = uid;
  a.gid = gid;
  return client_.setstat(path, a);
}

base::Result<Attrs> ClientPermissions::lstat(std::string_view path) { return client_.lstat(path); }

base::Result<std::vector<DirEntry>> ClientPermissions::readDir(std::string_view path) { return client_.readDir(path); }

}  // namespace tavix::sftpclient
