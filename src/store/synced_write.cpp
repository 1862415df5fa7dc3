#include "store/synced_write.h"

#include <memory>

#include "base/text.h"

namespace tavix::store {
namespace {

constexpr mode_t kFileMode = 0600;
// A leftover of a crashed process may hold a candidate name; a few fresh
// names are enough to get past it.
constexpr int kNameAttempts = 16;
constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace

base::Status writeFileSynced(Env& env, const std::string& target, std::string_view bytes) {
  std::unique_ptr<WritableFile> file;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = target + "." + env.uniqueSuffix() + std::string(kTempSuffix);
    auto created = env.createExclusive(tmp, kFileMode);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (!created.error().is(ErrFileExists) || attempt + 1 >= kNameAttempts) return base::fail(created.error());
  }

  auto abandon = [&](const base::Error& err) -> base::Status {
    (void)file->close();
    (void)env.remove(tmp);
    return base::fail(err);
  };
  if (auto st = file->append(bytes); !st) return abandon(st.error());
  if (auto st = file->sync(); !st) return abandon(st.error());
  if (auto st = file->close(); !st) return abandon(st.error());
  if (auto st = env.rename(tmp, target); !st) return abandon(st.error());

  (void)env.syncDir(parentDir(target));
  return {};
}

bool isTempFileOf(std::string_view name, std::string_view targetName) {
  return name.size() > targetName.size() + 1 + kTempSuffix.size() && base::startsWith(name, targetName) &&
         name[targetName.size()] == '.' && base::endsWith(name, kTempSuffix);
}

}  // namespace tavix::store
