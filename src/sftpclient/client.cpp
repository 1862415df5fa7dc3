/*
 * Builds the payload of each SFTP request, sends it through Connection::call and checks the reply
 * before the caller sees it. Plain replies pass through expectStatus, expectAttrs or expectHandle,
 * which reject an unfitting type and leave status codes to statusOf; realpath, readDir and
 * serverLimits parse their own richer replies. start runs the version handshake, which has to
 * succeed before the other operations can work. planTransfers computes request sizes and counts,
 * and transferPlan keeps the result in plan_. Since call admits one request at a time, these
 * operations fail while a transfer still has live requests.
 */
#include "sftpclient/client.h"

#include <algorithm>
#include <string>

#include "sftpclient/path.h"

namespace tavix::sftpclient {

namespace {

// Handles go through here as well as paths, since both travel as one string with a 32-bit length
// in front: "/a" becomes 00 00 00 02 2f 61.
std::string pathPayload(std::string_view path) {
  PacketWriter w;
  w.string(path);
  return w.take();
}

// Keeps the parser's error as the cause and adds kErrProtocol, so callers can test for that kind
// whatever the parser reported.
base::Error malformed(std::string_view what, const base::Error& inner) {
  return base::Error::wrap("sftp: malformed " + std::string(what) + " reply: ", inner).also(kErrProtocol);
}

}  // namespace

base::Error unexpectedReply(uint8_t type) {
  return base::Error::of(kErrProtocol, "unexpected reply type " + std::to_string(type));
}

// Success is decided by the code alone, before the message is looked at. A message that does not
// parse is dropped and the code is still reported, because the code is what callers act on.
base::Status statusOf(const Reply& reply) {
  PacketReader r(reply.body());
  auto code = r.u32();
  if (!code) return base::fail(malformed("status", code.error()));
  if (*code == kFxOk) return {};
  // Servers before version 3 leave out the message; treat it as empty.
  std::string_view message;
  if (r.remaining() > 0) {
    auto m = r.string();
    if (m) message = *m;
  }
  return base::fail(statusError(*code, message));
}

base::Result<std::shared_ptr<Client>> Client::start(std::unique_ptr<ByteChannel> channel, TransferOptions options) {
  auto client = std::make_shared<Client>(std::move(channel), options);
  // The handshake's error is the one reported; the result of closing is dropped so that it cannot
  // hide the cause.
  if (auto r = client->conn_.handshake(); !r) {
    (void)client->close();
    return base::fail(r.error());
  }
  return client;
}

Client::Client(std::unique_ptr<ByteChannel> channel, TransferOptions options)
    : conn_(std::move(channel)), options_(options) {}

namespace {
// Room in a packet for everything of a read reply or write request but its
// data (header, id, handle, offset, length).
constexpr uint32_t kPacketOverhead = 1024;
}  // namespace

TransferPlan planTransfers(const TransferOptions& options, const std::optional<ServerLimits>& limits) {
  // A request must fit in one packet with its header and handle, and so must
  // the reply to a read.
  constexpr uint32_t kMost = kMaxPacketLength - kPacketOverhead;
  // The lower bound of 1 keeps every chunk above zero, which the division in inFlight relies on.
  const uint32_t base = std::clamp<uint32_t>(options.chunkSize == 0 ? 32 * 1024 : options.chunkSize, 1, kMost);
  const size_t count = std::max<size_t>(1, options.maxInFlight);
  const uint64_t budget = uint64_t{base} * count;
  const bool use = options.serverLimits && limits.has_value();
  // A stated size of 0 means "not stated" and falls back to base. The cap at kMost also makes the
  // narrowing to 32 bits lossless.
  auto sized = [&](uint64_t stated) {
    return use && stated > 0 ? static_cast<uint32_t>(std::min<uint64_t>(stated, kMost)) : base;
  };
  TransferPlan plan;
  plan.readChunk = sized(use ? limits->maxRead : 0);
  plan.writeChunk = sized(use ? limits->maxWrite : 0);
  // A server closes the session on a packet longer than it takes.
  if (use && limits->maxPacket > 0) {
    // A stated packet size no larger than the overhead would wrap around in the subtraction, so it
    // gives one byte per write instead. Only writes are cut here, as they are the packets that
    // carry file data to the server.
    const uint64_t room = limits->maxPacket > kPacketOverhead ? limits->maxPacket - kPacketOverhead : 1;
    plan.writeChunk = static_cast<uint32_t>(std::min<uint64_t>(plan.writeChunk, room));
  }
  // With the defaults the budget is 32768 x 256 = 8 MiB. A 256 KiB chunk, if kMost allows it,
  // gives 32 requests; a chunk cut to 31744 bytes would give 264 and is held at 256. A chunk
  // larger than the budget still gets one request.
  auto inFlight = [&](uint32_t chunk) { return std::clamp<size_t>(budget / chunk, 1, count); };
  plan.readsInFlight = inFlight(plan.readChunk);
  plan.writesInFlight = inFlight(plan.writeChunk);
  return plan;
}

base::Result<ServerLimits> Client::serverLimits() {
  PacketWriter w;
  w.string("limits@openssh.com");
  auto reply = conn_.call(kFxpExtended, w.bytes());
  if (!reply) return base::fail(reply.error());
  if (reply->type != kFxpExtendedReply) {
    // A status reply is a failure here even when its code is success, because no limits came with
    // it. s can be a success only in that case, since any other type has already been made an
    // error.
    auto s = reply->type == kFxpStatus ? statusOf(*reply) : base::Status(base::fail(unexpectedReply(reply->type)));
    return base::fail(s ? base::Error::of(kErrProtocol, "status success where limits were due") : s.error());
  }
  // The three values are read in the order the extension sends them; whatever follows them in the
  // reply is left unread.
  PacketReader r(reply->body());
  auto packet = r.u64();
  auto read = r.u64();
  auto write = r.u64();
  if (!packet || !read || !write) return base::fail(base::Error::of(kErrProtocol, "malformed limits reply"));
  return ServerLimits{*packet, *read, *write};
}

// The plan is settled once, even when asking for limits failed. Ask for it before sending a
// transfer's requests: call refuses while any are live, so the limits query would fail and the
// plain sizes would stay for the client's life.
const TransferPlan& Client::transferPlan() {
  if (!plan_) {
    std::optional<ServerLimits> limits;
    if (options_.serverLimits && conn_.hasExtension("limits@openssh.com")) {
      // A server that cannot say keeps the plain sizes; a broken session
      // fails the transfer's first request anyway.
      if (auto got = serverLimits()) limits = *got;
    }
    plan_ = planTransfers(options_, limits);
  }
  return *plan_;
}

// Takes the whole result of call, so a transport failure passes through unchanged and callers can
// nest the two calls.
base::Status Client::expectStatus(base::Result<Reply> reply) {
  if (!reply) return base::fail(reply.error());
  if (reply->type != kFxpStatus) return base::fail(unexpectedReply(reply->type));
  return statusOf(*reply);
}

base::Result<Attrs> Client::expectAttrs(base::Result<Reply> reply) {
  if (!reply) return base::fail(reply.error());
  if (reply->type == kFxpStatus) {
    auto s = statusOf(*reply);
    if (!s) return base::fail(s.error());
    return base::fail(base::Error::of(kErrProtocol, "status success where attributes were due"));
  }
  if (reply->type != kFxpAttrs) return base::fail(unexpectedReply(reply->type));
  PacketReader r(reply->body());
  auto a = r.attrs();
  if (!a) return base::fail(malformed("attributes", a.error()));
  return a;
}

// The handle is returned as an owned string, because the reply and its packet are gone once this
// returns. Its length is bounded here since it is repeated in later requests on the file.
base::Result<std::string> Client::expectHandle(base::Result<Reply> reply) {
  if (!reply) return base::fail(reply.error());
  if (reply->type == kFxpStatus) {
    auto s = statusOf(*reply);
    if (!s) return base::fail(s.error());
    return base::fail(base::Error::of(kErrProtocol, "status success where a handle was due"));
  }
  if (reply->type != kFxpHandle) return base::fail(unexpectedReply(reply->type));
  PacketReader r(reply->body());
  auto h = r.string();
  if (!h) return base::fail(malformed("handle", h.error()));
  if (h->size() > kMaxHandleLength) return base::fail(base::Error::of(kErrProtocol, "handle too long"));
  return std::string(*h);
}

base::Status Client::simple(uint8_t type, std::string_view path) {
  return expectStatus(conn_.call(type, pathPayload(path)));
}

base::Result<Attrs> Client::stat(std::string_view path) { return expectAttrs(conn_.call(kFxpStat, pathPayload(path))); }

// Describes a symbolic link itself, where stat follows it to its target.
base::Result<Attrs> Client::lstat(std::string_view path) {
  return expectAttrs(conn_.call(kFxpLstat, pathPayload(path)));
}

base::Result<Attrs> Client::fstat(std::string_view handle) {
  return expectAttrs(conn_.call(kFxpFstat, pathPayload(handle)));
}

base::Status Client::setstat(std::string_view path, const Attrs& attrs) {
  PacketWriter w;
  w.string(path).attrs(attrs);
  return expectStatus(conn_.call(kFxpSetstat, w.bytes()));
}

base::Status Client::fsetstat(std::string_view handle, const Attrs& attrs) {
  PacketWriter w;
  w.string(handle).attrs(attrs);
  return expectStatus(conn_.call(kFxpFsetstat, w.bytes()));
}

base::Result<std::string> Client::realpath(std::string_view path) {
  auto reply = conn_.call(kFxpRealpath, pathPayload(path));
  if (!reply) return base::fail(reply.error());
  if (reply->type == kFxpStatus) {
    auto s = statusOf(*reply);
    if (!s) return base::fail(s.error());
    return base::fail(base::Error::of(kErrProtocol, "status success where a name was due"));
  }
  if (reply->type != kFxpName) return base::fail(unexpectedReply(reply->type));
  PacketReader r(reply->body());
  auto count = r.u32();
  if (!count) return base::fail(malformed("realpath", count.error()));
  // The protocol answers realpath with the same reply type as a directory listing, so the count
  // has to be checked. The long name and attributes after the name are not needed and stay unread.
  if (*count != 1)
    return base::fail(base::Error::of(kErrProtocol, "realpath answered " + std::to_string(*count) + " names"));
  auto name = r.string();
  if (!name) return base::fail(malformed("realpath", name.error()));
  // Callers build further paths on this one, so a server's relative answer
  // would make them depend on a folder nobody knows.
  if (!name->starts_with('/')) return base::fail(base::Error::of(kErrProtocol, "realpath answered a relative path"));
  return cleanPath(*name);
}

// Opens the directory, asks for names until the server answers with end-of-file, then closes the
// handle. Once the handle is open, errors are stored in outcome and leave the loop by break,
// because a direct return would leave the handle open on the server.
base::Result<std::vector<DirEntry>> Client::readDir(std::string_view path) {
  auto handle = expectHandle(conn_.call(kFxpOpendir, pathPayload(path)));
  if (!handle) return base::fail(handle.error());
  std::vector<DirEntry> entries;
  base::Status outcome;
  for (;;) {
    auto reply = conn_.call(kFxpReaddir, pathPayload(*handle));
    if (!reply) {
      outcome = base::fail(reply.error());
      break;
    }
    if (reply->type == kFxpStatus) {
      auto s = statusOf(*reply);
      if (s) {
        outcome = base::fail(base::Error::of(kErrProtocol, "status success where names were due"));
      } else if (!s.error().is(kErrEof)) {
        outcome = base::fail(s.error());
      }
      break;
    }
    if (reply->type != kFxpName) {
      outcome = base::fail(unexpectedReply(reply->type));
      break;
    }
    PacketReader r(reply->body());
    auto count = r.u32();
    if (!count) {
      outcome = base::fail(malformed("names", count.error()));
      break;
    }
    // The count comes from the server and is not used to reserve memory. If it is larger than the
    // entries present, parsing fails at the end of the packet and the listing ends with an error.
    for (uint32_t i = 0; i < *count && outcome; ++i) {
      auto name = r.string();
      // The long name is read only to step over it, as the attributes follow it. A failure in an
      // earlier field is carried along, so one check of attrs covers all three.
      auto longName = name ? r.string() : name;
      auto attrs = longName ? r.attrs() : base::Result<Attrs>(base::fail(longName.error()));
      if (!attrs) {
        outcome = base::fail(malformed("names", attrs.error()));
        break;
      }
      // A name is one element; a server that sends a path (or "." and "..")
      // must not lead a walk outside the directory.
      std::string element = basePath(*name);
      if (element == "." || element == ".." || element == "/") continue;
      // Checked before adding, so a directory of exactly 1048576 entries still succeeds and the
      // next entry fails the whole listing. Names skipped above do not count.
      if (entries.size() >= kMaxDirEntries) {
        outcome = base::fail(
            base::Error::msg("sftp: directory has more than " + std::to_string(kMaxDirEntries) + " entries"));
        break;
      }
      entries.push_back(DirEntry{std::move(element), *attrs});
    }
    if (!outcome) break;
  }
  // An error from the listing takes precedence over one from closing. When the listing is
  // complete, a refused close does not spoil it; only a broken connection is reported, as nothing
  // after it could work.
  auto closed = closeHandle(*handle);
  if (!outcome) return base::fail(outcome.error());
  if (!closed && conn_.broken()) return base::fail(closed.error());
  return entries;
}

base::Status Client::mkdir(std::string_view path) {
  PacketWriter w;
  // Empty attributes leave the new directory's permissions to the server.
  w.string(path).attrs(Attrs{});
  return expectStatus(conn_.call(kFxpMkdir, w.bytes()));
}

base::Status Client::rmdir(std::string_view path) { return simple(kFxpRmdir, path); }

base::Status Client::remove(std::string_view path) { return simple(kFxpRemove, path); }

base::Status Client::rename(std::string_view from, std::string_view to) {
  PacketWriter w;
  w.string(from).string(to);
  return expectStatus(conn_.call(kFxpRename, w.bytes()));
}

base::Status Client::posixRename(std::string_view from, std::string_view to) {
  PacketWriter w;
  // An extended request starts with the extension's name, followed by its own fields. Support is
  // not checked first, so a server without the extension answers with an error status.
  w.string("posix-rename@openssh.com").string(from).string(to);
  return expectStatus(conn_.call(kFxpExtended, w.bytes()));
}

// The caller owns the returned handle and has to end it with closeHandle or hand it to readerFor.
base::Result<std::string> Client::open(std::string_view path, uint32_t flags, const Attrs& attrs) {
  PacketWriter w;
  w.string(path).u32(flags).attrs(attrs);
  return expectHandle(conn_.call(kFxpOpen, w.bytes()));
}

base::Status Client::closeHandle(std::string_view handle) { return simple(kFxpClose, handle); }

}  // namespace tavix::sftpclient
