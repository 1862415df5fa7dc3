/*
 * Turns SFTP fields into big-endian bytes and back, and turns a status reply into an error that
 * callers can test by kind. The writer appends to one growing string and returns itself, so calls
 * chain. The reader moves a single position through a view of the packet, so fields have to be
 * read in the order they were sent. Strings and attributes are built from the fixed-width calls in
 * both directions.
 */
#include "sftpclient/wire.h"

#include <string>

#include "base/text.h"

namespace tavix::sftpclient {

namespace {

// Longest server status message we pass on; the rest is noise in an error
// shown to the user.
constexpr size_t kMaxStatusMessage = 200;

base::Error truncated(std::string_view what) {
  return base::Error::of(kErrProtocol, std::string("truncated ") + std::string(what));
}

}  // namespace

PacketWriter& PacketWriter::u8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

// The length counts bytes, not characters, and goes out as 32 bits, so s has to be shorter than 4
// GiB.
PacketWriter& PacketWriter::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // One of the two ids is enough to set the shared flag, and the absent one goes out as 0: uid
  // 1000 without a gid is sent as 1000, 0. Fill in both to keep the other one.
  if (a.uid || a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime || a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (a.size) u64(*a.size);
  if (flags & kAttrUidGid) u32(a.uid.value_or(0)).u32(a.gid.value_or(0));
  if (a.permissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(a.atime.value_or(0)).u32(a.mtime.value_or(0));
  return *this;
}

base::Result<uint8_t> PacketReader::u8() {
  if (remaining() < 1) return base::fail(truncated("byte"));
  return static_cast<uint8_t>(data_[pos_++]);
}

base::Result<uint32_t> PacketReader::u32() {
  if (remaining() < 4) return base::fail(truncated("uint32"));
  uint32_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte 0xff would otherwise widen to
  // 0xffffffff and overwrite the higher bytes in the OR.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
  return v;
}

base::Result<uint64_t> PacketReader::u64() {
  if (remaining() < 8) return base::fail(truncated("uint64"));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
  return v;
}

base::Result<std::string_view> PacketReader::string() {
  auto len = u32();
  if (!len) return base::fail(truncated("string length"));
  // Comparing with what remains, rather than adding to pos_, means that a huge length cannot
  // overflow. On failure the four length bytes are already consumed, so the reader is not rewound.
  if (*len > remaining()) return base::fail(truncated("string"));
  // The result points into the packet and is valid only as long as the packet's buffer.
  std::string_view s = data_.substr(pos_, *len);
  pos_ += *len;
  return s;
}

base::Result<Attrs> PacketReader::attrs() {
  Attrs a;
  auto flags = u32();
  if (!flags) return base::fail(flags.error());
  if (*flags & kAttrSize) {
    auto v = u64();
    if (!v) return base::fail(v.error());
    a.size = *v;
  }
  if (*flags & kAttrUidGid) {
    auto uid = u32();
    // A failed uid is carried over into gid, so the one check below covers both reads.
    auto gid = uid ? u32() : uid;
    if (!gid) return base::fail(gid.error());
    a.uid = *uid;
    a.gid = *gid;
  }
  if (*flags & kAttrPermissions) {
    auto v = u32();
    if (!v) return base::fail(v.error());
    a.permissions = *v;
  }
  if (*flags & kAttrAcModTime) {
    auto at = u32();
    auto mt = at ? u32() : at;
    if (!mt) return base::fail(mt.error());
    a.atime = *at;
    a.mtime = *mt;
  }
  if (*flags & kAttrExtended) {
    // Extended attributes are read past, not kept. Each pair takes at least
    // eight bytes, so a lying count ends at the packet's end.
    auto count = u32();
    if (!count) return base::fail(count.error());
    for (uint32_t i = 0; i < *count; ++i) {
      auto type = string();
      if (!type) return base::fail(type.error());
      auto data = string();
      if (!data) return base::fail(data.error());
    }
  }
  return a;
}

std::string_view statusName(uint32_t code) {
  switch (code) {
    case kFxOk:
      return "SSH_FX_OK";
    case kFxEof:
      return "SSH_FX_EOF";
    case kFxNoSuchFile:
      return "SSH_FX_NO_SUCH_FILE";
    case kFxPermissionDenied:
      return "SSH_FX_PERMISSION_DENIED";
    case kFxFailure:
      return "SSH_FX_FAILURE";
    case kFxBadMessage:
      return "SSH_FX_BAD_MESSAGE";
    case kFxNoConnection:
      return "SSH_FX_NO_CONNECTION";
    case kFxConnectionLost:
      return "SSH_FX_CONNECTION_LOST";
    case kFxOpUnsupported:
      return "SSH_FX_OP_UNSUPPORTED";
    default:
      return "unknown status";
  }
}

base::Error statusError(uint32_t code, std::string_view serverMessage) {
  // The message is the server's text: keep it printable and short.
  std::string text(base::cutUtf8(base::trimSpace(serverMessage), kMaxStatusMessage));
  // Bytes from 0x80 up stay, which keeps UTF-8 text whole. Without the cast a signed char would
  // make them negative, and they would be blanked as control characters.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::string message = "sftp: ";
  if (!text.empty()) message += text + " (";
  message += statusName(code);
  // Codes past the last named one also show their number: 42 with the text "Busy" becomes "sftp:
  // Busy (unknown status 42)".
  if (code > kFxOpUnsupported) message += " " + std::to_string(code);
  if (!text.empty()) message += ")";

  base::Error e = base::Error::msg(std::move(message));
  // The general kind goes on for each code, and kFxOk is no exception, so test for success before
  // calling this. Codes without a case below carry the general kind alone.
  e.also(kErrStatus);
  switch (code) {
    case kFxEof:
      e.also(kErrEof);
      break;
    case kFxNoSuchFile:
      e.also(kErrNoSuchFile);
      break;
    case kFxPermissionDenied:
      e.also(kErrPermissionDenied);
      break;
    case kFxFailure:
      e.also(kErrFailure);
      break;
    case kFxOpUnsupported:
      e.also(kErrOpUnsupported);
      break;
    default:
      break;
  }
  return e;
}

}  // namespace tavix::sftpclient
