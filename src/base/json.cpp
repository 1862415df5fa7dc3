/*
 * Writes JSON as text and reads it behind a depth check. parseJson first runs checkJsonDepth,
 * which streams the text through a counter that builds nothing, and only then lets parseJsonValue
 * build the values. The order matters, since the second step spends memory on each level it meets.
 * When either step refuses a large input, freed heap is handed back to the system.
 */
#include "base/json.h"

#include <malloc.h>

#include <sstream>

#include "base/json_depth.h"

namespace tavix::base {

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpJson(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string dumpJsonIndented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Counts nesting and keeps nothing: every value callback only says "go on".
class DepthCounter final : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCounter(size_t limit) : limit_(limit) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Stops at malformed text but leaves tooDeep_ unset, so checkJsonDepth passes it on to the real
  // parse for its message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    // Returning false ends the scan at once: with a limit of 256, the 257th nested open bracket
    // stops it and the rest of the text is not read.
    if (++depth_ > limit_) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  size_t limit_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

// Inputs from this size on may have left much freed heap behind.
constexpr size_t kLargeJsonInput = 1 << 20;

// glibc keeps freed heap for later; after a large input is refused it is
// handed back instead of staying with the process.
void releaseHeapAfter(std::string_view refused) {
  if (refused.size() >= kLargeJsonInput) malloc_trim(0);
}

// The real parse, once the depth is known to be fine.
Result<Json> parseJsonValue(std::string_view text, bool allowTrailing) {
  if (allowTrailing) {
    // The stream reader stops after the first complete value.
    std::istringstream in{std::string(text)};
    Json j;
    try {
      in >> j;
    } catch (const Json::exception& e) {
      // Blank input gets a fixed message instead of the library's.
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return failMsg("unexpected EOF");
      return failMsg(e.what());
    }
    return j;
  }
  // This parse reports failure without throwing; the text is parsed a second time only on failure,
  // to get the library's message.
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

}  // namespace

Status checkJsonDepth(std::string_view text, bool allowTrailing, size_t maxDepth) {
  // With allowTrailing the scan is not strict, so it ends after the first value.
  DepthCounter counter(maxDepth);
  (void)Json::sax_parse(text, &counter, nlohmann::detail::input_format_t::json, !allowTrailing);
  if (!counter.tooDeep()) return {};
  releaseHeapAfter(text);
  return failMsg("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
}

Result<Json> parseJson(std::string_view text, bool allowTrailing) {
  if (auto st = checkJsonDepth(text, allowTrailing); !st) return fail(st.error());
  auto parsed = parseJsonValue(text, allowTrailing);
  // parseJsonValue has returned, so whatever it had built is already freed and can be trimmed.
  if (!parsed) releaseHeapAfter(text);
  return parsed;
}

namespace json_detail {

Error typeError(std::string_view where, const Json& j, std::string_view want) {
  // Drops the leading dot of a path: ".server.port" becomes "server.port", and the empty top-level
  // path becomes "value".
  std::string field = where.empty() ? std::string("value") : std::string(where.substr(where[0] == '.' ? 1 : 0));
  return Error::msg("json: cannot unmarshal " + std::string(j.type_name()) + " into field " + field + " of type " +
                    std::string(want));
}

}  // namespace json_detail
}  // namespace tavix::base
