// The local API's reply envelope and request-body rules.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/exchange.h"

namespace tavix::http {

inline constexpr std::size_t kAPIBodyLimit = 131072;

// Envelope texts: keys in sorted order, compact, one trailing line feed.
std::string okEnvelope(const base::OrderedJson& data);
std::string errorEnvelope(int status, std::string_view code, std::string_view message,
                          const base::OrderedJson* detail = nullptr);

asio::awaitable<void> writeOK(Exchange& ex, const base::OrderedJson& data);
// A large reply is written straight out: kOkEnvelopeHead, the data's compact
// JSON text, kOkEnvelopeTail, sent as it is.
inline constexpr std::string_view kOkEnvelopeHead = "{\"data\":";
inline constexpr std::string_view kOkEnvelopeTail = ",\"ok\":true}\n";
asio::awaitable<void> writeOKEnvelope(Exchange& ex, std::string envelope);
asio::awaitable<void> writeError(Exchange& ex, beast::http::status status, std::string_view code,
                                 std::string_view message);
asio::awaitable<void> writeErrorDetail(Exchange& ex, beast::http::status status, std::string_view code,
                                       std::string_view message, const base::OrderedJson& detail);

// What an API operation hands back to its handler: a value, or the failure
// to answer with (status, code, message, and the error itself so that a
// handler can answer a question it carries with its details).
struct ApiFailure {
  beast::http::status status = beast::http::status::internal_server_error;
  std::string code;
  std::string message;
  std::optional<base::Error> cause;
};

template <class T>
using ApiResult = std::expected<T, ApiFailure>;

inline std::unexpected<ApiFailure> apiFail(beast::http::status status, std::string_view code, std::string message,
                                           std::optional<base::Error> cause = std::nullopt) {
  return std::unexpected<ApiFailure>(ApiFailure{status, std::string(code), std::move(message), std::move(cause)});
}

// A write is allowed when it carries no Origin or its Origin is the
// request's own scheme and Host.
bool sameOrigin(const Exchange& ex);
bool isFileUploadPath(std::string_view pathAfterApi);

// Reads the body (within the exchange's limit) as one JSON value into a
// record, refusing keys the record does not declare.
template <class T>
asio::awaitable<base::Result<T>> decodeBody(Exchange& ex);

base::Result<base::Json> parseRequestJson(const base::Result<std::string>& body);

template <class T>
asio::awaitable<base::Result<T>> decodeBody(Exchange& ex) {
  auto json = parseRequestJson(co_await ex.readBody());
  if (!json) co_return base::fail(json.error());
  T out{};
  if (auto st = base::fromJson(*json, out, base::Strictness::Strict); !st)
    co_return base::fail(base::Error::wrap("invalid request body: ", st.error()));
  co_return out;
}

}  // namespace tavix::http
