/*
 * Converts a server's directory entry into the File record for the page, with zero standing in for
 * attributes the server did not send.
 */
#include "sftpclient/file.h"

#include <limits>

#include "base/time.h"
#include "sftpclient/path.h"

namespace tavix::sftpclient {

// The order of the checks fixes the order of the letters: a character device with mode 020620
// gives "Dcrw--w----".
std::string modeString(uint32_t mode) {
  std::string out;
  const uint32_t type = mode & kModeTypeMask;
  if (type == kModeDirectory) out += 'd';
  if (type == kModeLink) out += 'L';
  if (type == kModeBlock || type == kModeChar) out += 'D';
  if (type == kModeFifo) out += 'p';
  if (type == kModeSocket) out += 'S';
  if (mode & 04000) out += 'u';
  if (mode & 02000) out += 'g';
  if (type == kModeChar) out += 'c';
  if (mode & 01000) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? kLetters[i] : '-';
  return out;
}

File fileFromInfo(std::string_view directory, const FileInfo& info) {
  File f;
  f.name = info.name;
  f.path = (directory.empty() || directory == ".") ? info.name : joinPath(directory, info.name);
  const uint64_t size = info.attrs.size.value_or(0);
  // A size beyond the signed 64-bit range is held at its maximum, as a plain cast would turn it
  // negative.
  f.size = size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(size);
  // Absent permissions are shown as ten dashes, the same as a mode of 0.
  const uint32_t mode = info.attrs.permissions.value_or(0);
  f.mode = modeString(mode);
  f.permissions = mode & 0777;
  f.modeBits = mode & 07777;
  f.isDir = info.attrs.isDirectory();
  f.modifiedAt = base::Time::fromUnix(info.attrs.mtime.value_or(0)).rfc3339();
  f.uid = info.attrs.uid.value_or(0);
  f.gid = info.attrs.gid.value_or(0);
  return f;
}

}  // namespace tavix::sftpclient
