/*
 * Keeps static answers as single files under one root: a magic, a metadata length, the encoded
 * metadata, then the body. A store builds the file under a temporary name and renames it into
 * place, so readers do not meet a half-written entry. Opening decodes the head and hands back a
 * descriptor for the body. One shared mutex guards the folder: reading and counting share it,
 * while storing, pruning and clearing hold it alone. The file's modification time records last use
 * and steers pruning; staleness and expiry on opening go by the storing time in the metadata.
 */
#include "gateway/workspace/static_cache/static_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "gateway/workspace/static_cache/static_cache_file.h"
#include "gateway/workspace/static_cache/static_cache_fs.h"
#include "gateway/workspace/static_cache/static_cache_parts.h"
#include "platform/file_system.h"

namespace tavix::gateway {

namespace beast = boost::beast;
namespace {

namespace fs = static_cache_fs;

// The largest file a valid entry can be.
constexpr uint64_t kMaxFileSize = 12 + kStaticCacheMaxMetadata + static_cast<uint64_t>(kStaticCacheMaxBody);

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The length 3 is spelled out because the NUL would otherwise end the literal. A CR or LF in a
// stored name or value could start a header line of its own.
bool headerTextSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Joins code and standard reason, so 200 becomes "200 OK".
std::string statusText(unsigned status) {
  const auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace

bool storableStaticAnswer(const StaticAnswer& answer) {
  return answer.body.size() <= static_cast<size_t>(kStaticCacheMaxBody) &&
         cacheableStaticAnswerHead(answer.status, answer.header, true, answer.body.size());
}

// The lock covers only the opening. The descriptor returned keeps the body readable even if a
// later store replaces the entry or a prune unlinks it.
std::optional<StaticCacheFileHit> StaticAssetCache::Files::open(std::string_view ns, std::string_view key) {
  const auto path = filePath(root, ns, key);
  if (!path) return std::nullopt;
  std::shared_lock lock(fileMu);
  auto fd = fs::openRegular(*path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string head;
  // It starts out as a failure, so an oversized file skips the reading and ends in the same
  // removal as one that does not decode.
  auto decoded = base::Result<StaticCacheFileHead>(base::failMsg("static cache file is too large"));
  if (size <= kMaxFileSize) {
    auto first = fs::readAt(fd->get(), *path, 0, kStaticCacheHeadSize);
    if (!first) return std::nullopt;
    head = std::move(*first);
    const size_t need = staticCacheHeadBytes(head);
    // The second read happens only when the metadata reaches past a full first read. A first read
    // that came back short has already met the end of the file, and decoding judges what is there.
    if (need > head.size() && head.size() == kStaticCacheHeadSize) {
      auto rest = fs::readAt(fd->get(), *path, head.size(), need - head.size());
      if (!rest) return std::nullopt;
      head += *rest;
    }
    decoded = decodeStaticCacheHead(head, size);
  }
  if (!decoded) {
    // Entries are only ever renamed into place whole, so this one is damaged
    // or foreign; stores are excluded while the read lock is held.
    ::unlink(path->c_str());
    return std::nullopt;
  }
  const base::Time now = clock->now();
  // Compared as instants: a stored time far in the past would overflow a
  // nanosecond difference.
  const base::Time storedAt = decoded->metadata.StoredAt;
  // A maxAge of zero or less turns expiry off. An expired entry is a miss, but its file stays
  // until a store replaces it or a prune or clear removes it.
  if (maxAge.count() > 0 && now > storedAt.add(maxAge)) return std::nullopt;
  // The last use only orders entries for prune: a hit within the last
  // minute of the recorded one changes nothing worth an inode write.
  const base::Time lastUse = base::Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // With a recorded use at 12:00:00, a hit at 12:00:59 writes nothing and one at 12:01:00 touches
  // the file. A time in the future is left alone too.
  if (!(now < lastUse.add(std::chrono::minutes(1)))) (void)fs::touch(fd->get(), now);

  StaticCacheFileHit out;
  auto& hit = out.head;
  hit.status = static_cast<unsigned>(decoded->metadata.StatusCode);
  hit.statusText = statusText(hit.status);
  for (const auto& [name, values] : *decoded->metadata.Header) {
    // The stored length is not replayed, because the body's size is taken from the file itself.
    if (base::equalFoldAscii(name, "Content-Length") || name.empty() || !headerTextSafe(name)) continue;
    for (const auto& value : values) {
      if (headerTextSafe(value)) hit.header.insert(name, value);
    }
  }
  // set replaces a stored header of the same name, so the mark appears once.
  hit.header.set(kStaticCacheHitHeader, "hit");
  hit.storedAt = decoded->metadata.StoredAt;
  // A stale entry is still returned, and the caller decides what to do with it. With freshFor of 1
  // hour and maxAge of 24, an entry 2 hours old is a stale hit and one 25 hours old is a miss.
  hit.stale = now > storedAt.add(freshFor);
  out.file = std::move(*fd);
  out.bodyOffset = decoded->bodyOffset;
  out.bodySize = size - decoded->bodyOffset;
  return out;
}

// The body is read after open has released the lock, through the descriptor, so a slow read does
// not hold up stores. A short read counts as a miss rather than as a truncated answer.
std::optional<StaticCacheHit> StaticAssetCache::Files::load(std::string_view ns, std::string_view key) {
  auto opened = open(ns, key);
  if (!opened) return std::nullopt;
  auto body = fs::readAt(opened->file.get(), "static cache entry", opened->bodyOffset, opened->bodySize);
  if (!body || body->size() != opened->bodySize) return std::nullopt;
  opened->head.body = std::move(*body);
  return std::move(opened->head);
}

base::Status StaticAssetCache::Files::store(std::string_view ns, std::string_view key, const StaticAnswer& answer) {
  // Such answers are skipped and still reported as success, so success does not prove that an
  // entry now exists.
  if (ns.empty() || key.empty() || answer.body.size() > static_cast<size_t>(kStaticCacheMaxBody)) return {};
  const auto path = filePath(root, ns, key);
  if (!path) return base::failMsg("invalid static cache entry name");

  StaticCacheMetadata metadata;
  metadata.StatusCode = answer.status;
  metadata.Header = storedStaticHeaders(answer.header);
  metadata.BodySize = static_cast<int64_t>(answer.body.size());
  metadata.StoredAt = clock->now();
  // Encoding comes before the lock, so a failure here touches no file and readers do not wait for
  // it.
  auto json = encodeStaticCacheMetadata(metadata);
  if (!json) return base::fail(json.error());

  // Held from creating the temporary file through the rename; prune relies on this when it takes
  // any temporary file it finds for a leftover.
  std::unique_lock lock(fileMu);
  const std::string shard = parentOf(*path);
  if (auto st = platform::makeDirectories(shard, 0700); !st)
    return base::fail(base::Error::wrap("create static cache shard: ", fs::lowerCaseReason(st.error())));
  // "<entry>.<unique>.tmp" beside the entry: prune knows such a name for a
  // leftover of an interrupted store.
  auto temp = platform::createTemporaryFileFor(*fileSystem, *path, 0600);
  if (!temp) return base::fail(base::Error::wrap("create static cache file: ", fs::lowerCaseReason(temp.error())));
  std::unique_ptr<platform::WritableFile>& file = temp->first;
  const std::string& tempPath = temp->second;

  // Whatever fails from here on leaves no temporary file behind.
  bool published = false;
  // Runs on every return below. It closes the file first, then removes the temporary name unless
  // the rename has already turned it into the entry.
  struct Cleanup {
    platform::FileSystem& fs;
    std::unique_ptr<platform::WritableFile>& file;
    const std::string& path;
    bool& published;
    ~Cleanup() {
      file.reset();
      if (!published) (void)fs.remove(path);
    }
  } cleanup{*fileSystem, file, tempPath, published};

  auto write = [&](std::string_view bytes, const char* what) -> base::Status {
    if (auto st = file->append(bytes); !st) return base::fail(base::Error::wrap(what, fs::lowerCaseReason(st.error())));
    return {};
  };
  // The order of these writes is the file format that open decodes: magic, length, metadata, body.
  if (auto st = write(kStaticCacheMagic, "write static cache magic: "); !st) return st;
  if (auto st =
          write(staticCacheLengthBytes(static_cast<uint32_t>(json->size())), "write static cache metadata length: ");
      !st)
    return st;
  if (auto st = write(*json, "write static cache metadata: "); !st) return st;
  if (auto st = write(answer.body, "write static cache body: "); !st) return st;
  // Closing comes before the rename, so an error that shows up only on closing still keeps the
  // entry from being published.
  if (auto st = file->close(); !st)
    return base::fail(base::Error::wrap("close static cache file: ", fs::lowerCaseReason(st.error())));
  // The modification time is an entry's last use; it starts at storing.
  (void)fs::touchPath(tempPath, metadata.StoredAt);

  // The rename normally replaces an older entry in one step. Only when it fails is the thing in
  // the way removed and the rename tried once more; if nothing was there, the second try still
  // follows.
  if (auto renamed = fileSystem->rename(tempPath, *path); !renamed) {
    const base::Error renameErr = fs::lowerCaseReason(renamed.error());
    // An empty folder in the way goes too.
    if (::remove(path->c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::Error::wrap("replace static cache file: ", renameErr));
    }
    if (auto again = fileSystem->rename(tempPath, *path); !again) {
      return base::fail(base::Error::wrap("publish static cache file: ", fs::lowerCaseReason(again.error())));
    }
  }
  // Set only after a rename has succeeded; any earlier and a failed store would leave its
  // temporary file behind.
  published = true;
  return {};
}

// The caller must already hold fileMu; prune holds it alone, and locking it again on the same
// thread would be an error. If the walk fails, the numbers cover just the files seen until then.
StaticCacheUsage StaticAssetCache::Files::usageWithoutLock() {
  StaticCacheUsage usage;
  (void)fs::walkRegularFiles(root, [&](const fs::FileInfo& f) {
    usage.bytes += f.size;
    usage.files += 1;
  });
  return usage;
}

StaticCacheUsage StaticAssetCache::Files::usage() {
  std::shared_lock lock(fileMu);
  return usageWithoutLock();
}

// Works in two passes: the walk drops leftovers and entries past the age limit, then the least
// recently used of the rest go until the total fits the byte limit. A limit of zero or less turns
// its pass off.
StaticCachePruneResult StaticAssetCache::Files::prune(std::chrono::nanoseconds maxAgeLimit, int64_t byteLimit,
                                                      const std::function<bool()>& stopRequested) {
  std::unique_lock lock(fileMu);
  // A launcher that is going away stops removing between files.
  bool stopped = false;
  const auto mayRemove = [&] {
    // The answer is remembered: after the first yes the callback is not asked again, and nothing
    // more is removed.
    if (!stopped && stopRequested) stopped = stopRequested();
    return !stopped;
  };
  const base::Time now = clock->now();
  const bool byAge = maxAgeLimit.count() > 0;
  const base::Time cutoff = byAge ? now.add(-maxAgeLimit) : base::Time();
  std::vector<fs::FileInfo> kept;
  int64_t total = 0;
  auto walked = fs::walkRegularFiles(root, [&](const fs::FileInfo& f) {
    // A temporary file is never an entry: stores hold the lock this prune
    // holds, so any one found now was left by a store that did not finish.
    if (platform::isTemporaryFileName(f.path)) {
      if (mayRemove()) ::unlink(f.path.c_str());
      return;
    }
    // When a stop was requested, an entry past the age limit falls through and is counted as kept,
    // since it stays on disk.
    if (byAge && f.modTime < cutoff && mayRemove()) {
      ::unlink(f.path.c_str());
      return;
    }
    total += f.size;
    kept.push_back(f);
  });
  if (!walked) return {usageWithoutLock(), base::fail(walked.error())};

  if (byteLimit > 0 && total > byteLimit) {
    std::stable_sort(kept.begin(), kept.end(), [](const fs::FileInfo& a, const fs::FileInfo& b) {
      // Equal times are ordered by path, so the choice does not depend on the order of the walk.
      if (a.modTime != b.modTime) return a.modTime < b.modTime;
      return a.path < b.path;
    });
    for (const auto& f : kept) {
      // With a limit of 100 and entries of 60, 50 and 30 bytes, oldest first, the total of 140
      // falls to 80 after the first removal and the other two stay.
      if (total <= byteLimit || !mayRemove()) break;
      // A file that is already gone frees its bytes as well. One that cannot be removed still
      // counts, so the next oldest goes in its place.
      if (::unlink(f.path.c_str()) == 0 || errno == ENOENT) total -= f.size;
    }
  }
  // The folder is counted afresh, so the result shows what is really on disk, failed removals
  // included.
  return {usageWithoutLock(), {}};
}

// Empties the root but keeps the folder itself. The first entry that cannot be removed ends the
// work, and those after it stay.
base::Status StaticAssetCache::Files::clear() {
  std::unique_lock lock(fileMu);
  bool missing = false;
  auto names = fs::listFolder(root, &missing);
  if (!names) return base::fail(names.error());
  for (const auto& name : *names) {
    const std::string path = root + "/" + name;
    std::error_code ec;
    // remove_all does not follow links: a link is removed, not its target.
    std::filesystem::remove_all(path, ec);
    if (ec) return base::fail(fs::sysError("remove", path, ec.value()));
  }
  return {};
}

// At least one file thread is started even when the options ask for none. A clock or file system
// left out of the options is replaced by the real one.
StaticAssetCache::StaticAssetCache(std::string root, StaticCacheOptions options)
    : files_(std::make_shared<Files>()),
      background_(std::make_shared<Background>()),
      pool_(std::max(1u, options.fileThreads)) {
  files_->root = std::move(root);
  files_->clock = options.clock ? std::move(options.clock) : std::make_shared<base::SystemClock>();
  files_->fileSystem =
      options.fileSystem ? std::move(options.fileSystem) : std::make_shared<platform::PosixFileSystem>();
  files_->freshFor = options.freshFor;
  files_->maxAge = options.maxAge;
  // A plain pointer to a member, valid only as long as this cache lives.
  background_->pool = &pool_;
  background_->refreshLimit = options.refreshLimit;
}

const std::string& StaticAssetCache::root() const { return files_->root; }

// This call and the ones below run on the calling thread, including the wait for the lock and the
// disk work; they do not go through pool_.
std::optional<StaticCacheHit> StaticAssetCache::load(std::string_view ns, std::string_view key) {
  return files_->load(ns, key);
}

std::optional<StaticCacheFileHit> StaticAssetCache::open(std::string_view ns, std::string_view key) {
  return files_->open(ns, key);
}

base::Status StaticAssetCache::store(std::string_view ns, std::string_view key, const StaticAnswer& answer) {
  return files_->store(ns, key, answer);
}

StaticCachePruneResult StaticAssetCache::prune(std::chrono::nanoseconds maxAge, int64_t byteLimit,
                                               const std::function<bool()>& stopRequested) {
  return files_->prune(maxAge, byteLimit, stopRequested);
}

StaticCacheUsage StaticAssetCache::usage() { return files_->usage(); }

base::Status StaticAssetCache::clear() { return files_->clear(); }

base::Result<std::shared_ptr<StaticAssetCache>> newStaticAssetCache(std::string_view root, StaticCacheOptions options) {
  // Trailing slashes are cut because entry paths are built as root + "/" + name: "/a/b//" becomes
  // "/a/b", while "/" alone stays.
  std::string trimmedRoot = base::trimmed(root);
  if (trimmedRoot.empty()) return base::failMsg("static cache directory is required");
  while (trimmedRoot.size() > 1 && trimmedRoot.back() == '/') trimmedRoot.pop_back();
  // Creating the folder here makes an unusable root fail at construction instead of at the first
  // store.
  if (auto st = platform::makeDirectories(trimmedRoot, 0700); !st) {
    return base::fail(
        base::Error::wrap("create static cache directory: ", static_cache_fs::lowerCaseReason(st.error())));
  }
  return std::make_shared<StaticAssetCache>(std::move(trimmedRoot), std::move(options));
}

}  // namespace tavix::gateway
