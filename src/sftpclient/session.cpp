/*
 * Runs file operations over one SFTP channel. Session::open obtains the channel, starts a Client
 * on it and puts that client into a Session, whose operations normalize their paths and pass them
 * to it. chmod and chown first look the path up to refuse a link, while setPermissions leaves that
 * check to the free function of the same name. download examines the file both before and after
 * opening it, then hands the handle to a reader.
 */
#include "sftpclient/session.h"

#include <string>

#include "sftpclient/path.h"

namespace tavix::sftpclient {

namespace {

base::Error wrapped(std::string_view text, const base::Error& e) { return base::Error::wrap(text, e); }

// The path itself, not what a link names; a link is refused. A link put in
// its place after this look-up still reaches the server, which SFTP version
// 3 cannot prevent (it has no setstat that leaves links alone). A failed
// look-up is the operation's failure.
base::Status refuseLink(Client& client, const std::string& path, std::string_view failed) {
  auto info = client.lstat(path);
  if (!info) return base::fail(wrapped(failed, info.error()));
  if (info->isLink()) return base::fail(kErrPermissionsOnLink);
  return {};
}

}  // namespace

base::Result<Session> Session::open(const ChannelOpener& opener, SessionOptions options) {
  constexpr std::string_view kOpenFailed = "打开 SFTP 会话失败：";
  // Calling an empty std::function would throw, so a missing opener is reported as an error
  // instead.
  if (!opener) return base::fail(base::Error::msg(std::string(kOpenFailed) + "no SFTP channel"));
  auto channel = opener();
  if (!channel) return base::fail(wrapped(kOpenFailed, channel.error()));
  // An opener can also succeed with a null pointer, which must be caught before the channel is
  // used below.
  if (!*channel) return base::fail(base::Error::msg(std::string(kOpenFailed) + "no SFTP channel"));
  // Taken before the channel is moved into the client, since the pointer here is null afterwards.
  std::function<void()> interrupt = (*channel)->interrupter();
  auto client = Client::start(std::move(*channel), options.transfer);
  if (!client) return base::fail(wrapped(kOpenFailed, client.error()));
  auto random = options.random ? options.random : std::make_shared<base::SystemRandom>();
  return Session(std::move(*client), std::move(random), std::move(interrupt));
}

// A moved-from Session has a null client_, which close treats as already closed, so destroying one
// is harmless.
Session::~Session() { (void)close(); }

base::Status Session::close() {
  // The client stays, closed: later operations fail instead of crashing.
  if (!client_) return {};
  return client_->close();
}

base::Result<std::vector<File>> Session::list(std::string_view directory) {
  const std::string dir = normalizePath(directory);
  auto entries = client_->readDir(dir);
  if (!entries) return base::fail(wrapped("读取远程目录失败：", entries.error()));
  std::vector<File> files;
  files.reserve(entries->size());
  for (auto& e : *entries) files.push_back(fileFromInfo(dir, FileInfo{std::move(e.name), e.attrs}));
  return files;
}

base::Result<std::string> Session::realpath(std::string_view path) {
  auto resolved = client_->realpath(normalizePath(path));
  if (!resolved) return base::fail(wrapped("解析远程路径失败：", resolved.error()));
  return resolved;
}

base::Result<File> Session::stat(std::string_view path) {
  const std::string p = normalizePath(path);
  auto attrs = client_->stat(p);
  if (!attrs) return base::fail(wrapped("读取远程文件信息失败：", attrs.error()));
  // Folder and name come from the path asked for, not from the server: "/a/b/" is normalized to
  // "/a/b" and gives folder "/a" and name "b".
  return fileFromInfo(dirPath(p), FileInfo{basePath(p), *attrs});
}

base::Status Session::mkdir(std::string_view path) {
  if (auto r = client_->mkdir(normalizePath(path)); !r) return base::fail(wrapped("创建远程目录失败：", r.error()));
  return {};
}

base::Status Session::rename(std::string_view from, std::string_view to) {
  if (auto r = client_->rename(normalizePath(from), normalizePath(to)); !r) {
    return base::fail(wrapped("重命名远程文件失败：", r.error()));
  }
  return {};
}

base::Status Session::deleteItem(std::string_view path, bool directory) {
  const std::string p = normalizePath(path);
  auto r = directory ? client_->rmdir(p) : client_->remove(p);
  if (!r) return base::fail(wrapped("删除远程项目失败：", r.error()));
  return {};
}

base::Status Session::chmod(std::string_view path, uint32_t mode) {
  const std::string p = normalizePath(path);
  // The look-up and the change use the same normalized string, so both name the same path. A
  // refusal is returned as it is, because refuseLink has already wrapped a failed look-up.
  if (auto own = refuseLink(*client_, p, "修改远程权限失败："); !own) return own;
  ClientPermissions perms(*client_);
  if (auto r = perms.chmod(p, mode); !r) return base::fail(wrapped("修改远程权限失败：", r.error()));
  return {};
}

base::Status Session::chown(std::string_view path, uint32_t uid, uint32_t gid) {
  const std::string p = normalizePath(path);
  if (auto own = refuseLink(*client_, p, "修改远程所有者失败："); !own) return own;
  ClientPermissions perms(*client_);
  if (auto r = perms.chown(p, uid, gid); !r) {
    return base::fail(wrapped("修改远程所有者失败：", r.error()));
  }
  return {};
}

PermissionsOutcome Session::setPermissions(std::string_view path, uint32_t mode, uint32_t uid, uint32_t gid,
                                           bool recursive, SpecialBits special) {
  // The adapter only refers to the client and is needed just for this call. The outcome is passed
  // on unwrapped, since the errors got their text in the free function.
  ClientPermissions perms(*client_);
  // The qualification is needed: inside the class the plain name finds the member and hides the
  // free function.
  return sftpclient::setPermissions(perms, path, mode, uid, gid, recursive, special);
}

base::Result<Download> Session::download(std::string_view path) {
  const std::string p = normalizePath(path);
  // Uses stat rather than lstat, so a link to a regular file can be downloaded.
  auto attrs = client_->stat(p);
  if (!attrs) return base::fail(wrapped("读取远程文件信息失败：", attrs.error()));
  if (attrs->isDirectory()) return base::fail(kErrDownloadDirectory);
  // Pipes, devices and sockets have no size to send and may never end.
  if (!attrs->isRegular()) return base::fail(kErrDownloadNotRegular);
  auto handle = client_->open(p, kFxfRead);
  if (!handle) return base::fail(wrapped("打开远程文件失败：", handle.error()));
  // The path may have been replaced between the check and the open: check
  // what was actually opened.
  auto opened = client_->fstat(*handle);
  // No reader owns the handle yet, so it has to be closed here on both failures, before the error
  // is chosen.
  if (!opened || !opened->isRegular()) {
    (void)client_->closeHandle(*handle);
    if (!opened) return base::fail(wrapped("打开远程文件失败：", opened.error()));
    return base::fail(kErrDownloadNotRegular);
  }
  Download d;
  // The size comes from the look-up made before the open and becomes the reader's limit. If the
  // file has grown since, the reader stops at the old size; if it has shrunk, reading fails. The
  // info must be filled in before the next line uses its size.
  d.info = fileFromInfo(dirPath(p), FileInfo{basePath(p), *attrs});
  d.reader = client_->readerFor(std::move(*handle), static_cast<uint64_t>(d.info.size));
  return d;
}

}  // namespace tavix::sftpclient
