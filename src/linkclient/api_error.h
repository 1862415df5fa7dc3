// Error records of the remote API client and the rules that turn a remote
// answer into a message or a decoded record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix::linkclient {

inline constexpr std::string_view kPlainHTTPToHTTPSBody = "Client sent an HTTP request to an HTTPS server.";
// Error messages taken from a non-JSON body are cut to this many bytes.
inline constexpr size_t kRemoteMessageBytes = 240;

// An answer outside 200 to 299. Travels as the payload of a base::Error
// whose text is text().
struct APIError final : base::ErrorPayload {
  int StatusCode = 0;
  std::string Message;
  bool PlainHTTPToHTTPS = false;

  std::string text() const;
  bool unauthorized() const { return StatusCode == 401; }
  base::Error toError() const;
};
const APIError* asAPIError(const base::Error& e);

// An error whose text hides a secret of its cause (the entry query); the
// cause itself stays attached, unredacted, for code that needs it.
struct RedactedError final : base::ErrorPayload {
  std::string message;
  base::Error cause;

  RedactedError(std::string m, base::Error c) : message(std::move(m)), cause(std::move(c)) {}
};
const RedactedError* asRedactedError(const base::Error& e);

// The first non-blank text of "msg", "error", "message", "detail" of a JSON
// object body, trimmed; otherwise the whole body trimmed and cut to 240
// bytes at a character boundary.
std::string remoteErrorMessage(std::string_view body);

// The APIError for a status and body.
base::Error apiErrorFor(int status, std::string_view body);

// Decodes `body` into `target`: from its "data" member when the body is an
// object that has one, else from the whole body.
template <class T>
base::Status decodeEnvelope(std::string_view body, T& target) {
  auto j = base::parseJson(body);
  if (j && j->is_object()) {
    auto it = j->find("data");
    if (it != j->end()) {
      if (auto st = base::fromJson(*it, target); !st)
        return base::fail(base::Error::wrap("decode remote data: ", st.error()));
      return {};
    }
  }
  if (!j) return base::fail(base::Error::wrap("decode remote response: ", j.error()));
  if (auto st = base::fromJson(*j, target); !st)
    return base::fail(base::Error::wrap("decode remote response: ", st.error()));
  return {};
}

}  // namespace tavix::linkclient
