// The bytes of SFTP version 3: packet and attribute layouts, status codes,
// and a bounds-checked reader for what a server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::sftpclient {

inline constexpr uint32_t kProtocolVersion = 3;

// Packet types.
enum : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpFstat = 8,
  kFxpSetstat = 9,
  kFxpFsetstat = 10,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRealpath = 16,
  kFxpStat = 17,
  kFxpRename = 18,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
  kFxpExtended = 200,
  kFxpExtendedReply = 201,
};

// Status codes.
enum : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

// Open flags.
enum : uint32_t {
  kFxfRead = 0x01,
  kFxfWrite = 0x02,
  kFxfAppend = 0x04,
  kFxfCreat = 0x08,
  kFxfTrunc = 0x10,
  kFxfExcl = 0x20,
};

// Attribute flags.
enum : uint32_t {
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrAcModTime = 0x08,
  kAttrExtended = 0x80000000u,
};

// POSIX file type bits as servers send them inside the permissions field.
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeSocket = 0140000;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeRegular = 0100000;
inline constexpr uint32_t kModeBlock = 0060000;
inline constexpr uint32_t kModeDirectory = 0040000;
inline constexpr uint32_t kModeChar = 0020000;
inline constexpr uint32_t kModeFifo = 0010000;

// The largest packet we accept or send; OpenSSH uses the same bound.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;
// A handle is at most this long.
inline constexpr size_t kMaxHandleLength = 256;

// File attributes; an absent field is an empty optional.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;

  uint32_t fileType() const { return permissions.value_or(0) & kModeTypeMask; }
  bool isDirectory() const { return fileType() == kModeDirectory; }
  bool isLink() const { return fileType() == kModeLink; }
  bool isRegular() const { return fileType() == kModeRegular; }
};

// Appends big-endian fields to a packet being built.
class PacketWriter {
 public:
  PacketWriter& u8(uint8_t v);
  PacketWriter& u32(uint32_t v);
  PacketWriter& u64(uint64_t v);
  PacketWriter& string(std::string_view s);
  // uid and gid are written together, as the protocol requires; access and
  // modification times likewise.
  PacketWriter& attrs(const Attrs& a);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields from a received packet; every read checks the bounds, and a
// failed read leaves an error describing the malformed field.
class PacketReader {
 public:
  explicit PacketReader(std::string_view data) : data_(data) {}

  base::Result<uint8_t> u8();
  base::Result<uint32_t> u32();
  base::Result<uint64_t> u64();
  base::Result<std::string_view> string();
  base::Result<Attrs> attrs();

  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Malformed or unexpected bytes from the server; the session cannot continue.
inline constexpr base::ErrorKind kErrProtocol{"sftp: protocol error"};
// The channel under the session failed or ended.
inline constexpr base::ErrorKind kErrConnection{"sftp: connection failed"};
// A status reply other than success. Each code below also has its own kind.
inline constexpr base::ErrorKind kErrStatus{"sftp: status"};
inline constexpr base::ErrorKind kErrEof{"sftp: end of file"};
inline constexpr base::ErrorKind kErrNoSuchFile{"sftp: no such file"};
inline constexpr base::ErrorKind kErrPermissionDenied{"sftp: permission denied"};
inline constexpr base::ErrorKind kErrFailure{"sftp: failure"};
inline constexpr base::ErrorKind kErrOpUnsupported{"sftp: operation unsupported"};

// The error for a status reply: the server's message (made printable and
// cut to a sane length) followed by the code's name, for example
// "sftp: No such file (SSH_FX_NO_SUCH_FILE)".
base::Error statusError(uint32_t code, std::string_view serverMessage);
std::string_view statusName(uint32_t code);

}  // namespace tavix::sftpclient
