// Uploads write a hidden temporary file beside the target and rename it over
// the target only once every byte is written, so a reader of the target sees
// the old file or the new one, never a part.
#include <optional>
#include <string>

#include "base/text.h"
#include "sftpclient/path.h"
#include "sftpclient/session.h"

namespace tavix::sftpclient {

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr std::string_view kTemporaryInfix = ".tavix-upload-";
constexpr size_t kSuffixBytes = 8;  // 16 hexadecimal digits

bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The temporary file of one upload: closed once more and removed on every
// way out unless the upload committed it.
class TemporaryFile {
 public:
  TemporaryFile(Client& client, std::string path) : client_(client), path_(std::move(path)) {}
  ~TemporaryFile() {
    (void)closeHandle();
    if (!committed_) (void)client_.remove(path_);
  }

  void opened(std::string handle) { handle_ = std::move(handle); }
  const std::string& handle() const { return *handle_; }
  base::Status closeHandle() {
    if (!handle_) return {};
    auto h = std::move(*handle_);
    handle_.reset();
    return client_.closeHandle(h);
  }
  void committed() { committed_ = true; }

 private:
  Client& client_;
  std::string path_;
  std::optional<std::string> handle_;
  bool committed_ = false;
};

// Gives the new file the mode of the file it replaces, and its owner and
// group where the server lets us; the owner is set first because changing it
// may clear the set-user-id and set-group-id bits.
base::Status keepModeAndOwner(Client& client, const std::string& handle, const Attrs& old) {
  if (old.uid && old.gid) {
    auto mine = client.fstat(handle);
    if (mine && mine->uid && mine->gid && (*mine->uid != *old.uid || *mine->gid != *old.gid)) {
      Attrs owner;
      owner.uid = *old.uid;
      owner.gid = *old.gid;
      // A refused owner change is no reason to fail the upload; the group
      // alone may still be allowed (a member of the old file's group).
      if (!client.fsetstat(handle, owner) && *mine->gid != *old.gid) {
        owner.uid = *mine->uid;
        (void)client.fsetstat(handle, owner);
      }
    }
  }
  if (!old.permissions) return {};
  Attrs mode;
  mode.permissions = *old.permissions & 07777;
  return client.fsetstat(handle, mode);
}

}  // namespace

base::Result<std::string> uploadFileName(std::string_view name) {
  std::string base = basePath(base::trimSpace(name));
  if (base == "." || base == ".." || base == "/" || base.size() > kMaxNameBytes || hasControlCharacter(base)) {
    return base::fail(kErrInvalidUploadName);
  }
  return base;
}

base::Result<std::string> temporaryUploadName(std::string_view name, base::RandomSource& random) {
  auto suffix = random.bytes(kSuffixBytes);
  if (!suffix) return base::fail(suffix.error());
  const size_t room = kMaxNameBytes - 1 - kTemporaryInfix.size() - 2 * kSuffixBytes;
  std::string out = ".";
  out += base::cutUtf8(name, room);
  out += kTemporaryInfix;
  out += base::hexEncode(*suffix);
  return out;
}

base::Result<File> Session::upload(std::string_view directory, std::string_view rawName, Reader& content) {
  const std::string dir = normalizePath(directory);
  auto name = uploadFileName(rawName);
  if (!name) return base::fail(name.error());
  const std::string target = joinPath(dir, *name);
  auto tempName = temporaryUploadName(*name, *random_);
  if (!tempName) return base::fail(base::Error::wrap("创建远程临时文件失败：", tempName.error()));
  const std::string tempPath = joinPath(dir, *tempName);

  // Exclusive creation: never write into a file someone else made there.
  // While it is written, the new content is no more open to others than the
  // file it replaces.
  Attrs initial;
  if (auto old = client_->lstat(target); old && old->isRegular() && old->permissions) {
    initial.permissions = *old->permissions & 0777;
  }
  auto handle = client_->open(tempPath, kFxfWrite | kFxfCreat | kFxfExcl, initial);
  if (!handle) return base::fail(base::Error::wrap("创建远程临时文件失败：", handle.error()));
  TemporaryFile temp(*client_, tempPath);
  temp.opened(std::move(*handle));

  if (auto written = client_->writeAll(temp.handle(), content); !written) {
    return base::fail(base::Error::wrap("上传远程文件失败：", written.error()));
  }
  // The file being replaced, if any, itself (not what a link points to), as
  // it is now that the upload is done.
  if (auto old = client_->lstat(target); old && old->isRegular()) {
    if (auto kept = keepModeAndOwner(*client_, temp.handle(), *old); !kept) {
      return base::fail(base::Error::wrap("完成远程文件写入失败：", kept.error()));
    }
  }
  if (auto closed = temp.closeHandle(); !closed) {
    return base::fail(base::Error::wrap("完成远程文件写入失败：", closed.error()));
  }
  if (auto first = client_->posixRename(tempPath, target); !first) {
    if (first.error().is(kErrConnection) || first.error().is(kErrProtocol) || !client_->rename(tempPath, target)) {
      return base::fail(base::Error::wrap("提交远程文件失败：", first.error()));
    }
  }
  temp.committed();
  return stat(target);
}

}  // namespace tavix::sftpclient
