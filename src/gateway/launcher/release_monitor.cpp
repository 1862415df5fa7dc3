#include "gateway/launcher/release_monitor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/task_failure.h"
#include "base/text.h"
#include "linkclient/client.h"
#include "linkclient/http_url.h"
#include "route/dialer.h"

namespace tavix::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// What the log shows of a document that failed to decode: the parser's
// reason without the text it last read (a whole unterminated string, up to
// the size limit) and the document's first bytes, short and quoted so that
// a stray answer stays one readable line.
std::string undecodable(const nlohmann::json::exception& e, std::string_view body) {
  std::string_view reason = e.what();
  if (const auto cut = reason.find("; last read: "); cut != std::string_view::npos) reason = reason.substr(0, cut);
  const std::string_view shown = base::cutUtf8(body, kReleaseBodyExcerptLimit);
  return "decode release metadata: " + std::string(base::cutUtf8(reason, kReleaseBodyExcerptLimit)) +
         " (answer begins " + base::quote(shown) + (shown.size() < body.size() ? "…" : "") + ")";
}

// The release document: "tag_name" and "version", each a text when
// present; other keys are ignored.
base::Result<std::string> versionOf(std::string_view body) {
  if (auto st = base::checkJsonDepth(body); !st)
    return base::fail(base::Error::wrap("decode release metadata: ", st.error()));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return base::failMsg(undecodable(e, body));
  }
  std::string tag;
  std::string version;
  if (!doc.is_null()) {
    if (!doc.is_object()) return base::failMsg("decode release metadata: the document is not an object");
    for (const auto& [key, field] : {std::pair{"tag_name", &tag}, std::pair{"version", &version}}) {
      const auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) return base::failMsg(std::string("decode release metadata: \"") + key + "\" is not a text");
      *field = it->get<std::string>();
    }
  }
  std::string found = normalizeReleaseVersion(tag);
  if (found.empty()) found = normalizeReleaseVersion(version);
  if (found.empty()) return base::failMsg("release metadata does not contain a version");
  return found;
}

}  // namespace

std::string normalizeReleaseVersion(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  if (t.size() > 1 && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  return std::string(t);
}

std::string releaseMetadataUrl(std::string_view baseUrl) {
  std::string_view base = base::trimSpace(baseUrl);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kReleaseMetadataPath);
}

base::Result<std::shared_ptr<linkclient::HttpClient>> newReleaseHTTPClient(std::string_view url,
                                                                           const linkclient::TlsEnv& tlsEnv) {
  auto parsed = linkclient::parseHttpUrl(url);
  if (!parsed) return base::fail(base::Error::wrap("release metadata URL: ", parsed.error()));
  linkclient::Transport::Settings settings;
  settings.dialer = route::NewDirectDialer(kReleaseFetchLimit);
  settings.identity.serverName = parsed->host;
  if (parsed->secure()) settings.identity.observedOrigin = "https://" + base::toLowerAscii(parsed->hostPort);
  settings.tlsEnv = tlsEnv;
  settings.limits.directConnect = kReleaseFetchLimit;
  settings.limits.responseHeader = kReleaseFetchLimit;
  auto transport = linkclient::Transport::create(std::move(settings));
  if (!transport) return base::fail(transport.error());
  linkclient::HttpClient::Options options;
  options.overall = kReleaseFetchLimit;
  return std::make_shared<linkclient::HttpClient>(std::move(*transport), nullptr, options);
}

asio::awaitable<base::Result<std::string>> fetchLatestReleaseVersion(linkclient::HttpClient& client, std::string url) {
  const route::Deadline deadline = route::deadlineIn(kReleaseFetchLimit);
  linkclient::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.set(beast::http::field::accept, "application/json");
  request.headers.set(beast::http::field::cache_control, "no-cache");
  request.headers.set(beast::http::field::user_agent, "Tavix-Manager");
  auto sent = co_await client.send(std::move(request), deadline);
  if (!sent) co_return base::fail(sent.error());
  // The answer is released (its connection closed or pooled) on every path
  // when it goes out of scope.
  std::unique_ptr<linkclient::Response> response = std::move(*sent);
  if (response->status() != 200)
    co_return base::failMsg("release metadata returned HTTP " + std::to_string(response->status()));
  bool more = false;
  auto body = co_await response->readUpTo(kReleaseMetadataLimit, &more, deadline);
  if (!body) co_return base::fail(base::Error::wrap("decode release metadata: ", body.error()));
  // A longer document is cut at the limit and so fails to decode.
  co_return versionOf(*body);
}

ReleaseMonitor::ReleaseMonitor(asio::io_context& io, Options options) : options_(std::move(options)), tasks_(io) {
  auto client = newReleaseHTTPClient(options_.metadataUrl, options_.tlsEnv);
  if (client) {
    client_ = std::move(*client);
  } else {
    clientError_ = client.error().message();
  }
}

// The task's frame lives on the io_context, which outlives it or ends it.
ReleaseMonitor::~ReleaseMonitor() = default;

void ReleaseMonitor::start(base::Logger logger) {
  std::call_once(once_, [&] { tasks_.spawn([this, logger]() { return run(logger); }); });
}

bool ReleaseMonitor::stop(std::chrono::steady_clock::time_point deadline) {
  const bool ended = tasks_.cancelAndJoin(deadline);
  // A connection parked by the last fetch would keep the pool's idle timer,
  // and with it the launcher's io_context, alive for another minute.
  if (client_) client_->transport()->closeIdleConnections();
  return ended;
}

std::string ReleaseMonitor::current() const {
  std::shared_lock lock(mu_);
  return version_;
}

asio::awaitable<void> ReleaseMonitor::run(base::Logger logger) {
  const auto state = co_await asio::this_coro::cancellation_state;
  const auto stopped = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  std::string failure;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopped()) {
      // Kept out of a conditional expression: g++ 12 ends the temporaries of
      // one that holds a co_await too early.
      base::Result<std::string> version = base::failMsg(clientError_);
      if (client_) version = co_await fetchLatestReleaseVersion(*client_, options_.metadataUrl);
      // The next fetch comes long after any kept-alive connection expired.
      if (client_) client_->transport()->closeIdleConnections();
      // A fetch cut short by the launcher going away is no failure.
      if (stopped()) co_return;
      if (version) {
        std::unique_lock lock(mu_);
        version_ = std::move(*version);
      } else {
        logger.logf("refresh latest Tavix version: %s", version.error().message().c_str());
      }
      timer.expires_after(options_.interval);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  } catch (...) {
    failure = base::describeFailure(std::current_exception());
  }
  if (!failure.empty() && !stopped()) logger.logf("refresh latest Tavix version: %s", failure.c_str());
}

}  // namespace tavix::gateway
