/*
 * Turns handler results into JSON envelopes and sends each as one complete reply through the
 * exchange, where only the first answer counts. Request bodies take the reverse path, from raw
 * text to a JSON value, with every failure worded under one prefix. Service errors are mapped to a
 * status and code by table lookup.
 */
#include "http/api_reply.h"

#include "base/text.h"
#include "http/request_headers.h"

namespace tavix::http {

std::string okEnvelope(const base::OrderedJson& data) {
  return std::string(kOkEnvelopeHead) + base::dumpJson(data) + std::string(kOkEnvelopeTail);
}

// Assembled by hand to fix the key order, while the texts go through dumpJson for quoting and
// escaping. Status 400, code bad_json and message x give
// {"code":"bad_json","error":"x","ok":false,"status":400} and a line feed.
std::string errorEnvelope(int status, std::string_view code, std::string_view message,
                          const base::OrderedJson* detail) {
  std::string out = "{\"code\":" + base::dumpJson(base::Json(std::string(code)));
  if (detail) out += ",\"detail\":" + base::dumpJson(*detail);
  out += ",\"error\":" + base::dumpJson(base::Json(std::string(message)));
  out += ",\"ok\":false,\"status\":" + std::to_string(status) + "}\n";
  return out;
}

namespace {

asio::awaitable<void> writeEnvelope(Exchange& ex, beast::http::status status, std::string body) {
  ex.responseHeaders().set(beast::http::field::content_type, "application/json; charset=utf-8");
  co_await ex.reply(status, std::move(body));
}

}  // namespace

asio::awaitable<void> writeOK(Exchange& ex, const base::OrderedJson& data) {
  co_await writeEnvelope(ex, beast::http::status::ok, okEnvelope(data));
}

asio::awaitable<void> writeOKEnvelope(Exchange& ex, std::string envelope) {
  co_await writeEnvelope(ex, beast::http::status::ok, std::move(envelope));
}

asio::awaitable<void> writeError(Exchange& ex, beast::http::status status, std::string_view code,
                                 std::string_view message) {
  co_await writeEnvelope(ex, status, errorEnvelope(static_cast<int>(status), code, message));
}

asio::awaitable<void> writeErrorDetail(Exchange& ex, beast::http::status status, std::string_view code,
                                       std::string_view message, const base::OrderedJson& detail) {
  co_await writeEnvelope(ex, status, errorEnvelope(static_cast<int>(status), code, message, &detail));
}

// Compares text without regard to ASCII case and does not normalise ports, so a port has to be
// written the same way in Origin and Host. A blank Origin counts as none.
bool sameOrigin(const Exchange& ex) {
  const std::string_view origin = base::trimSpace(http::headerValue(ex, "Origin"));
  if (origin.empty()) return true;
  const std::string own = std::string(http::scheme(ex)) + "://" + std::string(http::headerValue(ex, "Host"));
  return base::equalFoldAscii(origin, own);
}

base::Result<base::Json> parseRequestJson(const base::Result<std::string>& body) {
  if (!body) return base::fail(base::Error::wrap("invalid request body: ", body.error()));
  // Caught before parsing, so an empty or whitespace-only body gets this fixed text instead of the
  // parser's own.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return base::failMsg("invalid request body: EOF");
  auto json = base::parseJson(*body, true);
  if (!json) return base::fail(base::Error::wrap("invalid request body: ", json.error()));
  return json;
}

ApiFailure answerFor(const base::Error& err, std::span<const FailureAnswer> table, const FailureAnswer& otherwise) {
  const FailureAnswer* row = &otherwise;
  // The first match wins, so a row for a narrower kind belongs above a broader one. Rows with a
  // null kind are skipped.
  for (const auto& candidate : table) {
    if (candidate.kind != nullptr && err.is(*candidate.kind)) {
      row = &candidate;
      break;
    }
  }
  return ApiFailure{row->status, std::string(row->code), err.message(), err};
}

}  // namespace tavix::http
