// A launcher in this process (gateway::Server with real stores, its PIN
// set and the session unlocked) and the plain HTTP calls the SFTP benchmark
// makes to it, as the page would: JSON calls, a multipart upload streamed
// from a local file and a download streamed into one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"

namespace tavix::gateway {
class Server;
}

namespace tavix::bench {

struct HttpReply {
  int status = 0;  // 0: no answer (the error says why)
  std::string body;
  std::string error;
  uint64_t bodyBytes = 0;  // for a download, the bytes written to the file
};

class InProcessLauncher {
 public:
  InProcessLauncher();
  ~InProcessLauncher();
  InProcessLauncher(const InProcessLauncher&) = delete;
  InProcessLauncher& operator=(const InProcessLauncher&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A JSON call to /api + path with the session cookie.
  HttpReply call(const std::string& method, const std::string& path, const base::Json& body = nullptr);

  // POST /api/ssh/entries/<id>/files/upload?path=<dir>&name=<name>, the
  // local file as the content of part "file".
  HttpReply upload(const std::string& entryId, const std::string& directory, const std::string& name,
                   const std::filesystem::path& local);
  // GET /api/ssh/entries/<id>/files/download?path=<remote>, the body
  // written to `local`.
  HttpReply download(const std::string& entryId, const std::string& remote, const std::filesystem::path& local);

 private:
  struct Stores;
  std::unique_ptr<Stores> stores_;
  std::unique_ptr<gateway::Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
  std::string cookie_;
  std::string error_;
};

}  // namespace tavix::bench
