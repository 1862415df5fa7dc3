// The SSH file API: the SFTP panel's operations on a connected SSH entry
// (list, stat, mkdir, rename, delete, chmod, chown, permissions, upload,
// download). Every request opens an SFTP session of its own on the entry's
// live connection and closes it when the request ends; nothing is kept
// between requests.
//
// SFTP calls block, so they run on a pool of the API's own and never on a
// network thread: an upload holds one of its threads while it streams, and
// the store's short jobs must not wait behind transfers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "gateway/ssh/ssh_file_rules.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "http/exchange.h"
#include "model/records.h"
#include "store/store.h"

namespace tavix::sftpclient {
class Session;
}

namespace tavix::gateway {

// Transfers and operations at once before further ones wait their turn.
inline constexpr std::size_t kSSHFileThreads = 8;
// Upload bytes read ahead of the SFTP writes at most.
inline constexpr std::size_t kSSHUploadReadAhead = 1 << 20;
// Bytes a download moves from SFTP to the page per step.
inline constexpr std::size_t kSSHDownloadPiece = 1024 * 1024;
// An SFTP call that gets no reply byte for this long fails, and its
// channel closes; every reply that comes restarts the wait, so a long
// transfer that moves goes on.
inline constexpr std::chrono::seconds kSSHFileReplyLimit{30};

// The operations of the file API.
enum class SSHFileOperation {
  List,
  Realpath,
  Stat,
  Mkdir,
  Rename,
  Delete,
  Chmod,
  Chown,
  Permissions,
  Upload,
  Download
};

class SSHFileApi {
 public:
  SSHFileApi(std::shared_ptr<SSHSessionManager> registry, std::shared_ptr<store::Store> store,
             std::size_t threads = kSSHFileThreads);
  // Waits for SFTP work still running.
  ~SSHFileApi();
  SSHFileApi(const SSHFileApi&) = delete;
  SSHFileApi& operator=(const SSHFileApi&) = delete;

  // One operation on a stored entry (apiSSHFiles). Without one (a name or
  // method the API does not know) the entry's connection is still checked
  // and the SFTP session opened before the 404.
  asio::awaitable<void> serve(http::Exchange& ex, const model::SSHEntry& entry,
                              std::optional<SSHFileOperation> operation);

  // Tests shorten the reply limit.
  void setReplyLimit(std::chrono::milliseconds limit) { replyLimit_ = limit; }

 private:
  // The operation once the entry's SFTP session is open.
  asio::awaitable<void> operate(http::Exchange& ex, const std::shared_ptr<sftpclient::Session>& session,
                                std::optional<SSHFileOperation> operation);
  asio::awaitable<void> upload(http::Exchange& ex, const std::shared_ptr<sftpclient::Session>& session);
  asio::awaitable<void> download(http::Exchange& ex, sftpclient::Session& session);

  std::shared_ptr<SSHSessionManager> registry_;
  std::shared_ptr<store::Store> store_;
  std::chrono::milliseconds replyLimit_{kSSHFileReplyLimit};
  boost::asio::thread_pool pool_;
};

}  // namespace tavix::gateway
