// The SFTP version 3 operations the launcher uses, over one Connection.
//
// Every call blocks until the server answers. A Client is used by one thread
// at a time. Transfers keep many read or write requests in flight at once, so
// a long round trip does not limit the rate to one request per trip.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sftpclient/byte_channel.h"
#include "sftpclient/connection.h"
#include "sftpclient/wire.h"

namespace tavix::sftpclient {

// How transfers use the connection.
struct TransferOptions {
  // Bytes per read or write request; servers accept at least 32 KiB.
  uint32_t chunkSize = 32 * 1024;
  // Requests kept in flight per transfer. Measured against OpenSSH's client
  // on a 25 ms path: 64 fill a 2 MiB window at best, 256 (8 MiB) double the
  // download rate and cost nothing on loopback. Uploads are held by the
  // server's channel window whatever this is.
  size_t maxInFlight = 256;
  // Requests sized to what the server states through OpenSSH's
  // "limits@openssh.com" extension, with no more bytes in flight than
  // chunkSize x maxInFlight. On loopback a quarter-megabyte read costs the
  // server and this client one request where 32 KiB reads cost eight.
  bool serverLimits = true;
};

// What a server states through "limits@openssh.com" (0: not stated).
struct ServerLimits {
  uint64_t maxPacket = 0;
  uint64_t maxRead = 0;
  uint64_t maxWrite = 0;
};

// The request sizes and counts of a client's transfers.
struct TransferPlan {
  uint32_t readChunk = 0;
  size_t readsInFlight = 0;
  uint32_t writeChunk = 0;
  size_t writesInFlight = 0;
};

// The plan for these options and what the server stated, if anything: a
// stated size replaces chunkSize, within what one packet of ours may hold,
// and the request count shrinks so the bytes in flight stay the same.
TransferPlan planTransfers(const TransferOptions& options, const std::optional<ServerLimits>& limits);

// One directory entry: the name as the server reports it, reduced to its
// last element, and its attributes.
struct DirEntry {
  std::string name;
  Attrs attrs;
};

// Where upload bytes come from: fills at most buffer.size() bytes and
// returns the count, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> read(std::span<char> buffer) = 0;
};

// A reader that holds something open until it is closed.
class ClosableReader : public Reader {
 public:
  virtual base::Status close() = 0;
};

// The most entries one directory listing may hold, so that a server that
// never ends a listing cannot exhaust memory.
inline constexpr size_t kMaxDirEntries = 1 << 20;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the protocol on the channel (init and version).
  static base::Result<std::shared_ptr<Client>> start(std::unique_ptr<ByteChannel> channel, TransferOptions options);

  // Use start(); a Client must be owned by a shared_ptr (readers keep it).
  Client(std::unique_ptr<ByteChannel> channel, TransferOptions options);

  base::Result<Attrs> stat(std::string_view path);
  base::Result<Attrs> lstat(std::string_view path);
  base::Result<Attrs> fstat(std::string_view handle);
  base::Status setstat(std::string_view path, const Attrs& attrs);
  base::Status fsetstat(std::string_view handle, const Attrs& attrs);

  // The server's absolute, canonical form of a path ("." is the folder a
  // session starts in).
  base::Result<std::string> realpath(std::string_view path);

  // All entries of a directory in the server's order, without "." and "..".
  base::Result<std::vector<DirEntry>> readDir(std::string_view path);

  base::Status mkdir(std::string_view path);
  base::Status rmdir(std::string_view path);
  base::Status remove(std::string_view path);
  // The plain version 3 rename (OpenSSH refuses to replace an existing
  // target with it).
  base::Status rename(std::string_view from, std::string_view to);
  // OpenSSH's posix-rename@openssh.com extension, which replaces the target.
  base::Status posixRename(std::string_view from, std::string_view to);

  // Opens a file with the given flags (kFxf*) and initial attributes.
  base::Result<std::string> open(std::string_view path, uint32_t flags, const Attrs& attrs = {});
  base::Status closeHandle(std::string_view handle);

  // Writes everything the reader gives to the file from offset 0, with many
  // write requests in flight. Returns the byte count. An error of the reader
  // is returned as it is.
  base::Result<uint64_t> writeAll(std::string_view handle, Reader& source);

  // A reader over the open file's first `limit` bytes (never more), with
  // many read requests in flight. A file that ends before `limit` is an
  // error. Closing the reader closes the handle.
  std::unique_ptr<ClosableReader> readerFor(std::string handle, uint64_t limit);

  // The sizes transfers use; the first call asks the server for its limits
  // when it offers them (one round trip).
  const TransferPlan& transferPlan();
  Connection& connection() { return conn_; }

  base::Status close() { return conn_.close(); }

 private:
  base::Status expectStatus(base::Result<Reply> reply);
  base::Result<Attrs> expectAttrs(base::Result<Reply> reply);
  base::Result<std::string> expectHandle(base::Result<Reply> reply);
  base::Status simple(uint8_t type, std::string_view path);
  base::Result<ServerLimits> serverLimits();

  Connection conn_;
  TransferOptions options_;
  std::optional<TransferPlan> plan_;
};

// The error a non-status reply of the wrong type stands for.
base::Error unexpectedReply(uint8_t type);
// The status of a reply of type status: success or its error.
base::Status statusOf(const Reply& reply);

}  // namespace tavix::sftpclient
