// The local API's reply envelope and request-body rules.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// One row of an area's answer table: an error kind its service fails with,
// and the status and code the API answers it with. The message is the
// error's own text.
struct FailureAnswer {
  const base::ErrorKind* kind;
  beast::http::status status;
  std::string_view code;
};

// The answer of the first row whose kind the error carries, else
// `otherwise`; the error itself stays the cause.
ApiFailure answerFor(const base::Error& err, std::span<const FailureAnswer> table, const FailureAnswer& otherwise);

inline std::unexpected<ApiFailure> apiFail(beast::http::status status, std::string_view code, std::string message,
                                           std::optional<base::Error> cause = std::nullopt) {
  return std::unexpected<ApiFailure>(ApiFailure{status, std::string(code), std::move(message), std::move(cause)});
}

// A write is allowed when it carries no Origin or its Origin is the
// request's own scheme and Host.
bool sameOrigin(const Exchange& ex);

// Reads the body (within the exchange's limit) as one JSON value into a
// record, refusing keys the record does not declare.
template <class T>
asio::awaitable<base::Result<T>> decodeBody(Exchange& ex);

base::Result<base::Json> parseRequestJson(const base::Result<std::string>& body);

template <class T>
asio::awaitable<base::Result<T>> decodeBody(Exchange& ex) {
  auto json = parseRequestJson(co_await ex.body().read());
  if (!json) co_return base::fail(json.error());
  T out{};
  if (auto st = base::fromJson(*json, out, base::Strictness::Strict); !st)
    co_return base::fail(base::Error::wrap("invalid request body: ", st.error()));
  co_return out;
}

// An operation's answer: its failure goes to writeFailure(ex, error), its
// value to reply(value) (reply() for an operation with no value) for the
// data of the OK envelope.
template <class Result, class WriteFailure, class Reply>
asio::awaitable<void> serveCall(Exchange& ex, asio::awaitable<Result> call, WriteFailure writeFailure, Reply reply) {
  auto done = co_await std::move(call);
  if (!done) {
    co_await writeFailure(ex, done.error());
    co_return;
  }
  if constexpr (std::is_void_v<typename Result::value_type>) {
    co_await writeOK(ex, reply());
  } else {
    co_await writeOK(ex, reply(*done));
  }
}

// An edit's answer: decode(ex) reads the request, and a body that does not
// decode is answered "bad_json"; call(value) starts the operation, answered
// as serveCall does.
template <class Decode, class Call, class WriteFailure, class Reply>
asio::awaitable<void> serveEdit(Exchange& ex, Decode decode, Call call, WriteFailure writeFailure, Reply reply) {
  auto input = co_await decode(ex);
  if (!input) {
    co_await writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  co_await serveCall(ex, call(std::move(*input)), std::move(writeFailure), std::move(reply));
}

// The reply that is the value's own JSON form.
inline constexpr auto replyJson = [](const auto& value) { return base::toJson(value); };

}  // namespace tavix::http
