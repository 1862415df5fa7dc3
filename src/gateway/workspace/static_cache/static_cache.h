// The disk cache of the script, style, image and font files of proxied
// administration UIs. One cache serves every session: entries are grouped by
// the remote product version (the namespace), so servers that report the
// same version share them and a new version starts afresh.
//
// How a session's reverse proxy uses it (names from static_cache_names.h):
//
//   ns = newStaticCacheNamespace(remoteVersion)      // fixed when the proxy is built
//   if (!ns.empty() && cacheableStaticRequest(method, path, header, hasBody)) {
//     key = staticCacheKey(url.path, url.query)      // the URL that goes to the remote
//     if (auto hit = cache->open(ns, key)) {
//       if (hit->head.stale) cache->refresh(executor, ns, key, fetchAgain);
//       -> answer the hit, its body sent from the open file
//     }
//     -> send upstream; when cacheableStaticAnswerHead(...) holds, read the body
//        up to kStaticCacheMaxBody + 1 bytes; when it fits, co_await
//        cache->storeAsync(ns, key, answer) (its error is ignored) and answer
//        from memory; else stream the bytes read and then the rest.
//   }
//
// Nothing here fails a request: a damaged or unreadable entry is a miss, a
// store that fails leaves the answer to be served from memory.
//
// File work blocks, so the awaitable forms run it on the cache's own small
// worker pool; the plain forms are for callers already off the network
// threads (maintenance, tests). open is the exception: a hit is a few system
// calls on a file the page cache holds, and its body then goes from the file
// to the socket on the network thread anyway, so a hand-off to the pool and
// back would only add two thread wake-ups to every hit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "gateway/workspace/static_cache/static_cache_fs.h"
#include "gateway/workspace/static_cache/static_cache_names.h"
#include "platform/file_system.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// A buffered answer of the remote, to be stored.
struct StaticAnswer {
  unsigned status = 200;
  boost::beast::http::fields header;
  std::string body;
};

// Whether a buffered answer may be stored: cacheableStaticAnswerHead of its
// head and a body within kStaticCacheMaxBody.
bool storableStaticAnswer(const StaticAnswer& answer);

// An entry served from disk. The header holds the stored headers without
// "Content-Length", plus "X-Tavix-Static-Cache: hit"; the body's size is the
// answer's length.
struct StaticCacheHit {
  unsigned status = 200;
  std::string statusText;  // "200 OK"
  boost::beast::http::fields header;
  std::string body;
  base::Time storedAt;
  bool stale = false;  // older than the freshness window: serve it and refresh
};

// An entry opened for sending: its head as a StaticCacheHit (with an empty
// body) and its body as a range of the open file. A store or prune meanwhile
// replaces or removes the name only; the open file stays whole.
struct StaticCacheFileHit {
  StaticCacheHit head;
  platform::FileDescriptor file;
  uint64_t bodyOffset = 0;
  uint64_t bodySize = 0;
};

struct StaticCacheUsage {
  int64_t bytes = 0;
  int64_t files = 0;
};

// prune reports the usage left even when it fails.
struct StaticCachePruneResult {
  StaticCacheUsage usage;
  base::Status status;
};

struct StaticCacheOptions {
  std::shared_ptr<const base::Clock> clock;          // system clock when empty
  std::shared_ptr<platform::FileSystem> fileSystem;  // the real one when empty
  std::chrono::nanoseconds freshFor = std::chrono::hours(24);
  std::chrono::nanoseconds maxAge = std::chrono::hours(24 * 30);  // not served beyond; 0: no limit
  std::chrono::milliseconds refreshLimit = std::chrono::seconds(30);
  unsigned fileThreads = 2;
};

// Asks the remote again for a stale entry, with the copied request the proxy
// captured (no body, not tied to the page's request). Answers the buffered
// answer when it is cacheable (cacheableStaticAnswerHead, body read up to
// kStaticCacheMaxBody + 1 bytes), else nothing; failures are nothing too.
// It should stop at `deadline`; the cache also cancels it there and at
// shutdown (asio per-operation cancellation of the awaited operations).
using StaticRefreshFetch =
    std::function<asio::awaitable<std::optional<StaticAnswer>>(std::chrono::steady_clock::time_point deadline)>;

class StaticAssetCache {
 public:
  struct Files;
  struct Background;

  StaticAssetCache(std::string root, StaticCacheOptions options);
  // Cancels running refreshes without waiting (they keep what they use
  // alive and store nothing once the cache is gone) and finishes queued
  // file work.
  ~StaticAssetCache();
  StaticAssetCache(const StaticAssetCache&) = delete;
  StaticAssetCache& operator=(const StaticAssetCache&) = delete;

  const std::string& root() const;

  // --- blocking forms ---
  // A miss for a missing, unreadable, damaged (removed then) or too old
  // entry; a hit sets the file's times to now, its last use for prune,
  // unless the recorded use is less than a minute old.
  std::optional<StaticCacheHit> load(std::string_view ns, std::string_view key);
  // The same checks and touch, leaving the body in the file; fit for the
  // network threads (see above).
  std::optional<StaticCacheFileHit> open(std::string_view ns, std::string_view key);
  // Writes through an exclusive owner-only temporary file renamed into
  // place. An empty namespace or key, or a body over kStaticCacheMaxBody,
  // stores nothing and is no error.
  base::Status store(std::string_view ns, std::string_view key, const StaticAnswer& answer);
  // Deletes regular files last used before now - maxAge (when positive),
  // then the least recently used until at most byteLimit bytes remain (when
  // positive). Folders stay. Before each removal it asks stopRequested
  // (when set); once that answers true nothing more is removed.
  StaticCachePruneResult prune(std::chrono::nanoseconds maxAge, int64_t byteLimit,
                               const std::function<bool()>& stopRequested = {});
  // Regular files under the root, temporary files included; never fails.
  StaticCacheUsage usage();
  // Removes everything under the root; a missing root is no error; stops
  // at the first failure.
  base::Status clear();

  // --- forms for network threads: the file work runs on the worker pool ---
  asio::awaitable<base::Status> storeAsync(std::string ns, std::string key, StaticAnswer answer);

  // Starts one background refresh of an entry on `executor` unless one is
  // already under way for it or the cache is shutting down; answers whether
  // it started. The refresh stores what `fetch` answers when it is storable;
  // every failure leaves the old entry in place.
  bool refresh(const asio::any_io_executor& executor, std::string ns, std::string key, StaticRefreshFetch fetch);
  // The once-per-entry bookkeeping of refresh.
  bool startRefresh(std::string_view ns, std::string_view key);
  void finishRefresh(std::string_view ns, std::string_view key);

  // Refuses new refreshes, cancels the running ones and waits for them until
  // the deadline. Call it from a thread that does not run their executor
  // while that executor still runs. An error names refreshes still running.
  base::Status shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Files> files_;
  std::shared_ptr<Background> background_;
  asio::thread_pool pool_;
};

// Trims the root and creates it with its parents, owner-only (0700).
base::Result<std::shared_ptr<StaticAssetCache>> newStaticAssetCache(std::string_view root,
                                                                    StaticCacheOptions options = {});

}  // namespace tavix::gateway
