/*
 * Frames requests as length-prefixed packets and matches replies to them by id. send adds an id to
 * live_; receive removes it when its reply arrives, while abandon moves it to abandoned_, whose
 * replies receive drops. Incoming bytes pass through readPacket and readExact, which share the
 * buffer in_. handshake comes before any send, because the version exchange carries no ids.
 * Channel and framing failures go through breakWith, and usable then turns later requests away.
 */
#include "sftpclient/connection.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "sftpclient/wire.h"

namespace tavix::sftpclient {

namespace {

// One channel read can bring in many small replies, which are then served from memory.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kDirectRead = 16 * 1024;

base::Error protocolError(std::string_view detail) { return base::Error::of(kErrProtocol, detail); }

}  // namespace

Connection::Connection(std::unique_ptr<ByteChannel> channel) : channel_(std::move(channel)), in_(kReadBuffer) {}

// A destructor cannot report a failed close, so the result is dropped.
Connection::~Connection() { (void)close(); }

// The closed state is tested first, so a connection that broke and was then closed reports
// "session closed".
base::Status Connection::usable() const {
  if (closed_) return base::fail(base::Error::of(kErrConnection, "session closed"));
  if (broken_) return base::fail(*broken_);
  return {};
}

base::Error Connection::breakWith(base::Error e) {
  // Only the first error is stored, since later ones tend to be its consequences; the caller still
  // gets the error it passed in.
  if (!broken_) broken_ = e;
  // Nothing that was asked will be answered any more.
  live_.clear();
  abandoned_.clear();
  return e;
}

base::Status Connection::writePacket(const std::string& packet) {
  auto written = channel_->writeAll(packet);
  // Part of the packet may already be on the stream, so a failed write cannot be retried and
  // breaks the connection.
  if (!written) return base::fail(breakWith(base::Error::wrap("sftp: write: ", written.error()).also(kErrConnection)));
  return {};
}

// Uses up buffered bytes first, then reads more. Say a 32777-byte packet follows its header and
// the first channel read gives 10000 bytes: the header takes 4, the body takes the other 9996, and
// the remaining 22781 exceed kDirectRead and skip the buffer.
base::Status Connection::readExact(char* out, size_t n) {
  while (n > 0) {
    if (inBegin_ == inEnd_ && n >= kDirectRead) {
      // Large parts of a packet go straight to their place, all at once.
      auto got = channel_->readFull(std::span<char>(out, n));
      if (!got) return base::fail(breakWith(base::Error::wrap("sftp: read: ", got.error()).also(kErrConnection)));
      if (*got == 0) return base::fail(breakWith(base::Error::of(kErrConnection, "server closed the session")));
      // Must come before the subtraction, where a count above n would wrap around and keep the
      // loop writing past the end of out.
      if (*got > n) return base::fail(breakWith(protocolError("channel returned more than asked")));
      out += *got;
      n -= *got;
      continue;
    }
    if (inBegin_ == inEnd_) {
      inBegin_ = inEnd_ = 0;
      auto got = channel_->readSome(std::span<char>(in_.data(), in_.size()));
      if (!got) return base::fail(breakWith(base::Error::wrap("sftp: read: ", got.error()).also(kErrConnection)));
      if (*got == 0) return base::fail(breakWith(base::Error::of(kErrConnection, "server closed the session")));
      if (*got > in_.size()) return base::fail(breakWith(protocolError("channel returned more than asked")));
      inEnd_ = *got;
    }
    size_t take = std::min(n, inEnd_ - inBegin_);
    std::memcpy(out, in_.data() + inBegin_, take);
    inBegin_ += take;
    out += take;
    n -= take;
  }
  return {};
}

base::Result<std::string> Connection::readPacket() {
  char header[4];
  if (auto r = readExact(header, sizeof header); !r) return base::fail(r.error());
  uint32_t length = 0;
  // The length is big-endian: 00 00 01 02 gives 258. Without the cast, a byte of 0x80 or more
  // could be sign-extended and set the higher bits.
  for (char c : header) length = (length << 8) | static_cast<uint8_t>(c);
  // Checked before the allocation, so the server's number cannot demand more than kMaxPacketLength
  // bytes.
  if (length == 0 || length > kMaxPacketLength) {
    return base::fail(breakWith(protocolError("packet length " + std::to_string(length) + " out of range")));
  }
  // Filled by the read below; zeroing it first would cost a pass over every
  // byte of every download.
  std::string packet;
  packet.resize_and_overwrite(length, [](char*, size_t n) { return n; });
  if (auto r = readExact(packet.data(), length); !r) return base::fail(r.error());
  return packet;
}

base::Status Connection::handshake() {
  if (auto u = usable(); !u) return u;
  PacketWriter w;
  // The length 5 covers the type byte and the four-byte version.
  w.u32(5).u8(kFxpInit).u32(kProtocolVersion);
  if (auto r = writePacket(w.bytes()); !r) return r;
  auto packet = readPacket();
  if (!packet) return base::fail(packet.error());
  PacketReader r(*packet);
  auto type = r.u8();
  if (!type || *type != kFxpVersion) return base::fail(breakWith(protocolError("expected a version reply")));
  auto version = r.u32();
  if (!version) return base::fail(breakWith(version.error()));
  if (*version != kProtocolVersion) {
    return base::fail(breakWith(protocolError("server speaks SFTP version " + std::to_string(*version))));
  }
  while (r.remaining() > 0) {
    auto name = r.string();
    if (!name) return base::fail(breakWith(name.error()));
    auto data = r.string();
    if (!data) return base::fail(breakWith(data.error()));
    // The strings are copied because the packet goes away on return. If a name is repeated,
    // emplace keeps the first value.
    extensions_.emplace(*name, *data);
  }
  return {};
}

base::Result<uint32_t> Connection::send(uint8_t type, std::string_view payload, std::string_view tail) {
  if (auto u = usable(); !u) return base::fail(u.error());
  // The length counts the type, id and data but not itself. A stat of "/tmp" has a payload of 8,
  // so the length is 13 and 17 bytes are sent.
  size_t length = 1 + 4 + payload.size() + tail.size();
  // Nothing has been written yet, so this refusal leaves the connection usable.
  if (length > kMaxPacketLength) return base::fail(protocolError("request too large"));
  uint32_t id = nextId_++;
  // An id still in use (after 2^32 requests) would make replies ambiguous.
  while (live_.contains(id) || abandoned_.contains(id)) id = nextId_++;
  std::string packet;
  packet.reserve(4 + length);
  PacketWriter head;
  head.u32(static_cast<uint32_t>(length)).u8(type).u32(id);
  packet.append(head.bytes());
  packet.append(payload);
  packet.append(tail);
  if (auto r = writePacket(packet); !r) return base::fail(r.error());
  // Added only after a successful write; a failed one has cleared live_, and the id must not
  // reappear there.
  live_.insert(id);
  return id;
}

void Connection::abandon(uint32_t id) {
  // An id that is unknown or already answered is ignored. In abandoned_ it would wait for a reply
  // that never comes, and send would avoid that id from then on.
  if (live_.erase(id)) abandoned_.insert(id);
}

// Returns whichever live request is answered next, so a caller with several in flight has to look
// at the reply's id.
base::Result<Reply> Connection::receive() {
  if (auto u = usable(); !u) return base::fail(u.error());
  // Without this check the read could block for a reply that nobody asked for.
  if (live_.empty()) return base::fail(protocolError("no request is waiting for a reply"));
  for (;;) {
    auto packet = readPacket();
    if (!packet) return base::fail(packet.error());
    PacketReader r(*packet);
    auto type = r.u8();
    auto id = type ? r.u32() : base::Result<uint32_t>(base::fail(type.error()));
    // Past this point the packet holds at least the five bytes of type and id, which Reply::body
    // relies on.
    if (!id) return base::fail(breakWith(protocolError("reply without an id")));
    if (abandoned_.erase(*id)) continue;
    if (!live_.erase(*id)) {
      return base::fail(breakWith(protocolError("reply to unknown request " + std::to_string(*id))));
    }
    Reply reply;
    reply.type = *type;
    reply.id = *id;
    reply.packet = std::move(*packet);
    return reply;
  }
}

base::Result<Reply> Connection::call(uint8_t type, std::string_view payload) {
  if (auto u = usable(); !u) return base::fail(u.error());
  // With nothing else live, the reply that receive returns can only belong to the request sent
  // below.
  if (!live_.empty()) return base::fail(base::Error::msg("sftp: another request is still waiting"));
  auto id = send(type, payload);
  if (!id) return base::fail(id.error());
  return receive();
}

base::Status Connection::close() {
  if (closed_) return {};
  // Set before the channel is closed, so even a failed close ends the session and a second call
  // does nothing.
  closed_ = true;
  live_.clear();
  abandoned_.clear();
  if (!channel_) return {};
  return channel_->close();
}

}  // namespace tavix::sftpclient
