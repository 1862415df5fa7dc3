// Applying a mode and owner to one item or a whole tree, depth first, never
// following a symbolic link anywhere in the tree.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sftpclient/client.h"
#include "sftpclient/wire.h"

namespace tavix::sftpclient {

inline constexpr base::ErrorKind kErrPermissionsOnLink{"不能修改指向其他位置的符号链接"};
inline constexpr base::ErrorKind kErrRecursiveNeedsDirectory{"只有文件夹可以递归应用权限与归属"};

// The four operations the walk needs, so it can run over any SFTP client.
class PermissionClient {
 public:
  virtual ~PermissionClient() = default;
  // Sets the twelve low mode bits.
  virtual base::Status chmod(std::string_view path, uint32_t mode) = 0;
  virtual base::Status chown(std::string_view path, uint32_t uid, uint32_t gid) = 0;
  // Attributes of the path itself, a final symbolic link not followed.
  virtual base::Result<Attrs> lstat(std::string_view path) = 0;
  // The directory's entries without "." and "..".
  virtual base::Result<std::vector<DirEntry>> readDir(std::string_view path) = 0;
};

// Which of set-user-id, set-group-id and sticky a permission change sets.
enum class SpecialBits {
  // Each item keeps its own; only the nine permission bits change.
  Keep,
  // The mode names them as the path itself should have them: the ones that
  // differ from the path's own are set or cleared on every item, the others
  // stay as each item has them.
  AsChanged,
};

// The mode an item gets: the nine permission bits of `mode`, the special
// bits named in `changed` from `mode`, the other special bits from the
// item's current mode.
uint32_t permissionModeFor(uint32_t current, uint32_t mode, uint32_t changed);

// How many items were changed, and the error that ended the work (changes
// made before it stay).
struct PermissionsOutcome {
  uint64_t changed = 0;
  base::Status status;
};

// One item, or with `recursive` a directory and everything below it. A
// symbolic link given as the path is refused; links inside a tree are
// skipped. No item loses a special bit the change does not name.
PermissionsOutcome setPermissions(PermissionClient& client, std::string_view path, uint32_t mode, uint32_t uid,
                                  uint32_t gid, bool recursive, SpecialBits special = SpecialBits::Keep);

// The tree under `path` (described by `info`), children before their
// directory; the first error ends the walk. `changed` names the special
// bits taken from `mode` (permissionModeFor).
PermissionsOutcome applyPermissionsRecursive(PermissionClient& client, std::string_view path, const Attrs& info,
                                             uint32_t mode, uint32_t changed, uint32_t uid, uint32_t gid);

// Owner and group first, then the mode for the item as `info` describes it
// before the change (an owner change may clear set-user-id and set-group-id,
// which the mode then restores). A refused owner change leaves the mode
// alone.
base::Status applyPermission(PermissionClient& client, std::string_view path, const Attrs& info, uint32_t mode,
                             uint32_t changed, uint32_t uid, uint32_t gid);

// The PermissionClient of a Client.
class ClientPermissions final : public PermissionClient {
 public:
  explicit ClientPermissions(Client& client) : client_(client) {}
  base::Status chmod(std::string_view path, uint32_t mode) override;
  base::Status chown(std::string_view path, uint32_t uid, uint32_t gid) override;
  base::Result<Attrs> lstat(std::string_view path) override;
  base::Result<std::vector<DirEntry>> readDir(std::string_view path) override;

 private:
  Client& client_;
};

}  // namespace tavix::sftpclient
