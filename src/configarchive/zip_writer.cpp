/*
 * Builds a ZIP archive in a string. Each addEntry appends a header, the deflated data and a
 * descriptor, and remembers the CRC, sizes and offset; finish writes these again as the central
 * directory, followed by the end record. Offsets count from the first byte of the buffer, so the
 * archive is expected to begin there. finish comes once, after the last entry; later calls to
 * either method fail.
 */
#include "configarchive/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tavix::configarchive {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfCentralSig = 0x06054b50;
// Version 2.0: deflate and data descriptors, nothing newer.
constexpr uint16_t kZipVersion = 20;
constexpr uint16_t kCreatorUnix = 3;
// Bit 3: CRC and sizes follow the data in a descriptor.
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodDeflate = 8;
// S_IFREG | 0600 in the upper half of the external attributes.
constexpr uint32_t kRegularFile0600 = 0100600u << 16;
// The archive is far below the 4 GiB where ZIP64 records would be needed.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Lowest byte first, as ZIP requires: 0x04034b50 becomes 50 4b 03 04, which starts with the
// letters PK.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

base::Status deflateRaw(std::string_view content, std::string& out) {
  z_stream zs{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is the form
  // ZIP method 8 stores.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::failMsg("deflate: cannot initialise");
  const size_t start = out.size();
  // Room for the worst case lets one deflate call with Z_FINISH complete the stream. The content
  // length must fit in uInt, which addEntry checks before calling.
  const uLong bound = deflateBound(&zs, static_cast<uLong>(content.size()));
  out.resize(start + bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    // Clears and removes only the appended part; what the buffer held before the call stays.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\0');
    out.resize(start);
    return base::failMsg("deflate: stream did not end");
  }
  out.resize(start + produced);
  return {};
}

// A failure after the header is written leaves that partial entry in the buffer and out of
// entries_, so the archive cannot be continued from there.
base::Status ZipWriter::addEntry(std::string_view name, std::string_view content) {
  if (finished_) return base::failMsg("zip: archive already finished");
  // The name length is stored in a 16-bit field.
  if (name.empty() || name.size() > 0xffff) return base::failMsg("zip: invalid entry name");
  if (content.size() > kMax32 || content.size() > std::numeric_limits<uInt>::max())
    return base::failMsg("zip: entry too large");
  Entry e;
  e.name = std::string(name);
  e.offset = out_.size();
  e.size = content.size();
  // The inner call with Z_NULL yields the starting value for the checksum. The CRC covers the
  // uncompressed content.
  e.crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));

  put32(out_, kLocalHeaderSig);
  put16(out_, kZipVersion);
  put16(out_, kFlagDataDescriptor);
  put16(out_, kMethodDeflate);
  put16(out_, 0);  // DOS time
  put16(out_, 0);  // DOS date
  put32(out_, 0);  // CRC-32, in the descriptor
  put32(out_, 0);  // compressed size, in the descriptor
  put32(out_, 0);  // uncompressed size, in the descriptor
  put16(out_, static_cast<uint16_t>(name.size()));
  put16(out_, 0);  // no extra field
  out_.append(name);

  // The compressed size is the growth of the buffer: after a 30-byte header and a 15-byte name in
  // an empty buffer, data starts at 45, and an end at 1045 means 1000 bytes.
  const size_t dataStart = out_.size();
  if (auto st = deflateRaw(content, out_); !st) return st;
  e.compressedSize = out_.size() - dataStart;
  // The buffer check also covers e.offset, which is smaller, so the narrowing casts here and in
  // finish lose nothing.
  if (e.compressedSize > kMax32 || out_.size() > kMax32) return base::failMsg("zip: archive too large");

  // Readers expect this order: CRC, compressed size, uncompressed size.
  put32(out_, kDataDescriptorSig);
  put32(out_, e.crc);
  put32(out_, static_cast<uint32_t>(e.compressedSize));
  put32(out_, static_cast<uint32_t>(e.size));
  entries_.push_back(std::move(e));
  return {};
}

base::Status ZipWriter::finish() {
  if (finished_) return base::failMsg("zip: archive already finished");
  // Set before the size check below, so a finish that fails cannot be repeated.
  finished_ = true;
  const uint64_t directoryStart = out_.size();
  for (const auto& e : entries_) {
    put32(out_, kCentralHeaderSig);
    // The high byte names the host system, the low byte the version: 3 << 8 | 20 is 0x0314. The
    // Unix mark makes readers take the external attributes as a file mode.
    put16(out_, static_cast<uint16_t>(kCreatorUnix << 8 | kZipVersion));
    put16(out_, kZipVersion);
    put16(out_, kFlagDataDescriptor);
    put16(out_, kMethodDeflate);
    put16(out_, 0);  // DOS time
    put16(out_, 0);  // DOS date
    put32(out_, e.crc);
    put32(out_, static_cast<uint32_t>(e.compressedSize));
    put32(out_, static_cast<uint32_t>(e.size));
    put16(out_, static_cast<uint16_t>(e.name.size()));
    put16(out_, 0);  // extra field
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk number
    put16(out_, 0);  // internal attributes
    put32(out_, kRegularFile0600);
    put32(out_, static_cast<uint32_t>(e.offset));
    out_.append(e.name);
  }
  // Measured before the end record is appended, since that record is not part of the directory.
  const uint64_t directorySize = out_.size() - directoryStart;
  if (out_.size() > kMax32 || entries_.size() > 0xffff) return base::failMsg("zip: archive too large");
  put32(out_, kEndOfCentralSig);
  put16(out_, 0);  // this disk
  put16(out_, 0);  // disk with the directory
  // The count appears twice, for this disk and for the whole archive; with a single disk they are
  // equal.
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put32(out_, static_cast<uint32_t>(directorySize));
  put32(out_, static_cast<uint32_t>(directoryStart));
  put16(out_, 0);  // comment length
  return {};
}

}  // namespace tavix::configarchive
