// The state file decoder takes whatever a damaged or hand-edited file holds.
// Beyond not crashing: whatever it accepts must encode into a file that
// decodes to the same bytes again, or a save would lose or change data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "store/state_file.h"

namespace {

class DiscardSink final : public tavix::base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavix::base::Logger log(std::make_shared<DiscardSink>(), "[store] ");
  auto state = tavix::store::decodeState(std::string_view(reinterpret_cast<const char*>(data), size), log);
  if (!state) return 0;
  auto encoded = tavix::store::encodeState(*state);
  if (!encoded) std::abort();
  auto again = tavix::store::decodeState(*encoded, log);
  if (!again) std::abort();
  auto reencoded = tavix::store::encodeState(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
