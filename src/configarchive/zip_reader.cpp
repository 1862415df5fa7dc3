/*
 * Opens a ZIP archive from memory, lists its entries and decompresses single ones under a size
 * limit set by the caller. open collects every entry's index, name, declared size and directory
 * mark; read takes one of these records and uses the index to find the data. The reader owns the
 * libzip handle until it is destroyed. When read fails midway, it closes the entry and wipes what
 * it had gathered.
 */
#include "configarchive/zip_reader.h"

#include <openssl/crypto.h>
#include <zip.h>

#include <algorithm>

namespace tavix::configarchive {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kDosDirectory = 0x10;

// Copies the text before zip_error_fini releases it. The error object is finished afterwards, so
// callers must not use it again.
base::Error zipError(std::string_view what, zip_error_t* err) {
  std::string text = std::string(what) + ": " + zip_error_strerror(err);
  zip_error_fini(err);
  return base::Error::msg(std::move(text));
}

// Has to be called before zip_fclose, because the error lives inside the file handle.
base::Error fileError(std::string_view what, zip_file_t* file) {
  return base::Error::msg(std::string(what) + ": " + zip_error_strerror(zip_file_get_error(file)));
}

// Directory marks as other writers set them: a trailing slash, a Unix
// directory mode, or the DOS directory attribute.
bool isDirectory(std::string_view name, uint8_t opsys, uint32_t attributes) {
  if (!name.empty() && name.back() == '/') return true;
  // The Unix mode sits in the upper 16 bits: 0040755 << 16 shifts back to 0040755, and the mask
  // leaves 0040000, a directory.
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH)
    return ((attributes >> 16) & kUnixTypeMask) == kUnixDirectory;
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT)
    return (attributes & kDosDirectory) != 0;
  return false;
}

}  // namespace

base::Result<std::unique_ptr<ZipReader>> ZipReader::open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (source == nullptr) return base::fail(zipError("open archive", &err));
  // ZIP_CHECKCONS compares each local header with its directory record and
  // refuses duplicated names.
  ::zip* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // libzip takes over the source only when opening succeeds, so on failure it must be freed here.
  if (archive == nullptr) {
    zip_source_free(source);
    return base::fail(zipError("open archive", &err));
  }
  zip_error_fini(&err);
  // From here the reader owns the archive, so the early returns below release it through the
  // destructor.
  std::unique_ptr<ZipReader> reader(new ZipReader(archive));
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return base::failMsg("open archive: no entry count");
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The valid bits tell which fields libzip filled in; name and size are both used below.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0)
      return base::failMsg("open archive: unreadable entry");
    uint8_t opsys = 0;
    uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0)
      return base::failMsg("open archive: unreadable entry attributes");
    ZipEntryInfo info;
    info.index = static_cast<uint64_t>(i);
    info.name = st.name;
    info.declaredSize = st.size;
    info.directory = isDirectory(info.name, opsys, attributes);
    reader->entries_.push_back(std::move(info));
  }
  return reader;
}

ZipReader::~ZipReader() { zip_discard(archive_); }

base::Result<std::string> ZipReader::read(const ZipEntryInfo& entry, size_t limit) {
  if (entry.declaredSize > limit) return base::fail(ErrZipEntryTooLarge);
  zip_file_t* file = zip_fopen_index(archive_, entry.index, 0);
  if (file == nullptr) return base::failMsg(std::string("open entry: ") + zip_error_strerror(zip_get_error(archive_)));
  std::string out;
  // Wipes the partial content before the string is released; OPENSSL_cleanse is not optimised away
  // as a plain memset may be.
  auto discard = [&] { OPENSSL_cleanse(out.data(), out.size()); };
  // One byte beyond the limit is enough to know that an entry lies about
  // its size; a deflate bomb never gets further.
  const size_t cap = limit + 1;
  // With a limit of 100000 the cap is 100001: the first read asks for 65536 bytes, the next for up
  // to 34465. An entry of exactly 100000 bytes leaves room for one more, so the last read returns
  // 0 and ends the loop.
  for (;;) {
    const size_t want = std::min(kChunk, cap - out.size());
    const size_t at = out.size();
    out.resize(at + want);
    const zip_int64_t n = zip_fread(file, out.data() + at, want);
    if (n < 0) {
      auto e = fileError("read entry", file);
      zip_fclose(file);
      discard();
      return base::fail(std::move(e));
    }
    out.resize(at + static_cast<size_t>(n));
    if (out.size() > limit) {
      zip_fclose(file);
      discard();
      return base::fail(ErrZipEntryTooLarge);
    }
    if (n == 0) break;
  }
  // zip_fclose returns a bare error code, so an error object is built from it to get the message.
  if (const int rc = zip_fclose(file); rc != 0) {
    discard();
    zip_error_t err;
    zip_error_init_with_code(&err, rc);
    return base::fail(zipError("close entry", &err));
  }
  return out;
}

}  // namespace tavix::configarchive
