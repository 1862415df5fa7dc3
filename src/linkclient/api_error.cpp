/*
 * Turns a failed remote answer into an error whose payload keeps the status and message, and gets
 * that payload back from an error later.
 */
#include "linkclient/api_error.h"

#include "base/text.h"

namespace tavix::linkclient {

std::string APIError::text() const {
  if (!Message.empty()) return Message;
  return "remote API returned HTTP " + std::to_string(StatusCode);
}

base::Error APIError::toError() const {
  // The payload is a copy of this record, so the error may outlive it.
  return base::Error::msg(text()).withPayload(std::make_shared<APIError>(*this));
}

const APIError* asAPIError(const base::Error& e) { return e.as<APIError>(); }

const RedactedError* asRedactedError(const base::Error& e) { return e.as<RedactedError>(); }

std::string remoteErrorMessage(std::string_view body) {
  auto j = base::parseJson(body);
  if (j && j->is_object()) {
    for (const char* key : {"msg", "error", "message", "detail"}) {
      auto it = j->find(key);
      // Blank or non-string values fall through to the next key: {"msg":" ","error":"busy"} gives
      // "busy".
      if (it != j->end() && it->is_string() && !base::isBlank(it->get_ref<const std::string&>()))
        return base::trimmed(it->get_ref<const std::string&>());
    }
  }
  return std::string(base::cutUtf8(base::trimSpace(body), kRemoteMessageBytes));
}

base::Error apiErrorFor(int status, std::string_view body) {
  APIError e;
  e.StatusCode = status;
  e.Message = remoteErrorMessage(body);
  // Both the status and the whole trimmed body must match.
  e.PlainHTTPToHTTPS = status == 400 && base::trimSpace(body) == kPlainHTTPToHTTPSBody;
  return e.toError();
}

}  // namespace tavix::linkclient
