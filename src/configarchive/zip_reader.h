// Reads a ZIP archive held in memory through libzip. Declared sizes are
// only a first filter: every entry is read to its end (where libzip checks
// the CRC) through our own byte count, since libzip does not hold a
// deflate stream to the size the headers claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;

namespace tavix::configarchive {

// An entry larger than the caller's limit, by declaration or by content.
inline constexpr base::ErrorKind ErrZipEntryTooLarge{"zip entry exceeds its size limit"};

struct ZipEntryInfo {
  uint64_t index = 0;
  std::string name;
  uint64_t declaredSize = 0;
  bool directory = false;
};

class ZipReader {
 public:
  // The bytes must outlive the reader; nothing is copied.
  static base::Result<std::unique_ptr<ZipReader>> open(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  // The whole decompressed content; more than `limit` bytes gives
  // ErrZipEntryTooLarge, a CRC mismatch or broken stream another error.
  base::Result<std::string> read(const ZipEntryInfo& entry, size_t limit);

 private:
  explicit ZipReader(::zip* archive) : archive_(archive) {}
  ::zip* archive_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace tavix::configarchive
