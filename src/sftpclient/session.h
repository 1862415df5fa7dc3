// One SFTP session for one request of the file API: each operation
// normalises its paths, talks to the server and wraps failures in the text
// the page shows.
//
// A Session is used by one thread at a time and blocks that thread. Several
// sessions may share one SSH connection, each on its own channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "sftpclient/byte_channel.h"
#include "sftpclient/client.h"
#include "sftpclient/file.h"
#include "sftpclient/permissions.h"

namespace tavix::sftpclient {

inline constexpr base::ErrorKind kErrInvalidUploadName{"上传文件名无效"};
inline constexpr base::ErrorKind kErrDownloadDirectory{"不能直接下载远程目录"};
inline constexpr base::ErrorKind kErrDownloadNotRegular{"只能下载普通文件"};

// Opens the channel a session runs over (the "sftp" subsystem of an SSH
// connection in the launcher).
using ChannelOpener = std::function<base::Result<std::unique_ptr<ByteChannel>>()>;

struct SessionOptions {
  TransferOptions transfer;
  // Random suffixes of temporary upload names; the system source when empty.
  std::shared_ptr<base::RandomSource> random;
};

// What Download hands back: the file's content, at most info.size bytes,
// and the file's record. The caller closes the reader.
struct Download {
  std::unique_ptr<ClosableReader> reader;
  File info;
};

class Session {
 public:
  static base::Result<Session> open(const ChannelOpener& opener, SessionOptions options = {});

  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();

  // Closing a closed session is a success.
  base::Status close();

  base::Result<std::vector<File>> list(std::string_view directory);
  // The absolute path the server resolves `path` to; an empty path is the
  // folder the session starts in.
  base::Result<std::string> realpath(std::string_view path);
  base::Result<File> stat(std::string_view path);
  base::Status mkdir(std::string_view path);
  base::Status rename(std::string_view from, std::string_view to);
  // With `directory`, removes an empty directory; otherwise a file.
  base::Status deleteItem(std::string_view path, bool directory);
  // Both look the path up without following a link and refuse a link
  // (kErrPermissionsOnLink), as the permissions operation does: the server
  // would change what it points to, which may lie anywhere.
  base::Status chmod(std::string_view path, uint32_t mode);
  base::Status chown(std::string_view path, uint32_t uid, uint32_t gid);
  PermissionsOutcome setPermissions(std::string_view path, uint32_t mode, uint32_t uid, uint32_t gid, bool recursive,
                                    SpecialBits special = SpecialBits::Keep);

  // Streams the reader into `name` inside `directory` through a hidden
  // temporary file beside it, which replaces the target only once complete.
  base::Result<File> upload(std::string_view directory, std::string_view name, Reader& content);
  base::Result<Download> download(std::string_view path);

  Client& client() { return *client_; }

  // Callable from any thread, also after the session is gone: the call in
  // progress fails at once and later ones fail. Does nothing when the
  // channel offers no way to interrupt it.
  std::function<void()> interrupter() const {
    return interrupt_ ? interrupt_ : [] {};
  }

 private:
  Session(std::shared_ptr<Client> client, std::shared_ptr<base::RandomSource> random, std::function<void()> interrupt)
      : client_(std::move(client)), random_(std::move(random)), interrupt_(std::move(interrupt)) {}

  std::shared_ptr<Client> client_;
  std::shared_ptr<base::RandomSource> random_;
  std::function<void()> interrupt_;
};

// The name an upload writes, or kErrInvalidUploadName: trimmed, reduced to
// its last element, and refused when that is ".", "..", "/", longer than 255
// bytes or holds a control character.
base::Result<std::string> uploadFileName(std::string_view name);

// The hidden temporary name for an upload of `name`: "." + name +
// ".tavix-upload-" + 16 random hexadecimal digits, the name cut (at a
// character boundary) so that the whole stays within 255 bytes.
base::Result<std::string> temporaryUploadName(std::string_view name, base::RandomSource& random);

}  // namespace tavix::sftpclient
