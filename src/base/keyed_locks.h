// One coroutine lock per key (a server, an SSH entry, a route's owner),
// made on first use. A key's lock lives while a guard or a waiter holds it,
// so keys that come and go leave nothing behind.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async_lock.h"

namespace tavix::base {

class KeyedLocks {
 public:
  // The key's lock; the same one for as long as anybody keeps it.
  std::shared_ptr<AsyncLock> lockOf(std::string_view key);
  // Whether someone holds the key's lock.
  bool busy(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<AsyncLock>, std::less<>> locks_;
};

}  // namespace tavix::base
