// A small streaming ZIP writer: deflated regular files, mode 0600, no
// modification time, sizes and CRC-32 in a data descriptor behind each
// entry's data. libzip cannot write data descriptors or a zero DOS time, so
// the layout is ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::configarchive {

class ZipWriter {
 public:
  // Appends to `out`; the caller owns the buffer and discards it on error.
  explicit ZipWriter(std::string& out) : out_(out) {}

  // Writes one whole entry: local header, deflated data, data descriptor.
  base::Status addEntry(std::string_view name, std::string_view content);
  // Writes the central directory and its end record.
  base::Status finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  std::string& out_;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

// Raw deflate (no zlib header) of `content`, appended to `out`.
base::Status deflateRaw(std::string_view content, std::string& out);

}  // namespace tavix::configarchive
