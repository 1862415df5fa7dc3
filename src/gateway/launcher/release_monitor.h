// Learns the newest published Tavix release, which the dashboard compares
// with each connected instance's version: a small JSON document fetched from
// the release-metadata URL at start and every 15 minutes. Only the last
// version read is kept; a failed fetch keeps the previous one and is logged.
//
// Exchange: GET <release base>/releases/latest.json with
// "Accept: application/json"; the answer (at most 64 KiB) is a JSON object
// whose "tag_name" (else "version") names the release.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "http/background_tasks.h"
#include "linkclient/http_client.h"
#include "linkclient/tls_check.h"

namespace tavix::gateway {

inline constexpr std::string_view kReleaseMetadataPath = "/releases/latest.json";
inline constexpr size_t kReleaseMetadataLimit = 65536;
inline constexpr std::chrono::seconds kReleaseRefreshInterval{900};
inline constexpr std::chrono::milliseconds kReleaseFetchLimit{8000};
// How much of an undecodable document a log line shows.
inline constexpr size_t kReleaseBodyExcerptLimit = 200;

// Blanks trimmed and a leading "v" or "V" dropped when more follows it.
std::string normalizeReleaseVersion(std::string_view text);

// The release-metadata URL of a release site's base URL.
std::string releaseMetadataUrl(std::string_view baseUrl);

// The monitor's own client: direct connections, the system's trust roots
// (or those of tlsEnv), an overall limit of 8 seconds per request.
base::Result<std::shared_ptr<linkclient::HttpClient>> newReleaseHTTPClient(std::string_view url,
                                                                           const linkclient::TlsEnv& tlsEnv);

// One fetch: the normalised version or why there is none.
boost::asio::awaitable<base::Result<std::string>> fetchLatestReleaseVersion(linkclient::HttpClient& client,
                                                                            std::string url);

class ReleaseMonitor {
 public:
  struct Options {
    std::string metadataUrl;
    linkclient::TlsEnv tlsEnv;
    std::chrono::nanoseconds interval = kReleaseRefreshInterval;
  };
  // The task runs on `io` once that runs.
  ReleaseMonitor(boost::asio::io_context& io, Options options);
  // Stop it first while `io` runs; otherwise `io` must go first.
  ~ReleaseMonitor();

  // Starts the refresh task once; later calls, also after stop, do nothing.
  // Failures go to `logger` as "refresh latest Tavix version: <reason>".
  void start(base::Logger logger);
  // Cancels the task, a fetch in flight included (which logs nothing), and
  // waits for it to end until the deadline.
  // True when it has ended.
  bool stop(std::chrono::steady_clock::time_point deadline);
  // The last version read; empty until the first success.
  std::string current() const;

 private:
  boost::asio::awaitable<void> run(base::Logger logger);

  Options options_;
  std::shared_ptr<linkclient::HttpClient> client_;
  std::string clientError_;       // why there is no client
  mutable std::shared_mutex mu_;  // guards version_
  std::string version_;
  std::once_flag once_;
  http::BackgroundTasks tasks_;
};

}  // namespace tavix::gateway
