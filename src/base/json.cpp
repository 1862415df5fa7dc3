#include "base/json.h"

#include <sstream>

namespace tavix::base {

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpJson(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dumpJsonIndented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Json> parseJson(std::string_view text, bool allowTrailing) {
  if (allowTrailing) {
    // The stream reader stops after the first complete value.
    std::istringstream in{std::string(text)};
    Json j;
    try {
      in >> j;
    } catch (const Json::exception& e) {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return failMsg("unexpected EOF");
      return failMsg(e.what());
    }
    return j;
  }
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return failMsg("unexpected end of JSON input");
      return failMsg(e.what());
    }
    return failMsg("invalid JSON");
  }
  return j;
}

namespace json_detail {

Error typeError(std::string_view where, const Json& j, std::string_view want) {
  std::string field = where.empty() ? std::string("value") : std::string(where.substr(where[0] == '.' ? 1 : 0));
  return Error::msg("json: cannot unmarshal " + std::string(j.type_name()) + " into field " + field + " of type " +
                    std::string(want));
}

}  // namespace json_detail
}  // namespace tavix::base
