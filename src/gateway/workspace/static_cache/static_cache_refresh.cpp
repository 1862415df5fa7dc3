// The cache's background side: refreshes of stale entries (one per entry at
// a time, cancellable, joined by shutdown) and the hand-off of file work to
// the worker pool for callers on network threads.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/task_failure.h"
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/workspace/static_cache/static_cache_parts.h"

namespace tavix::gateway {
namespace {

std::string refreshName(std::string_view ns, std::string_view key) {
  std::string name(ns);
  name.push_back('\0');
  name += key;
  return name;
}

// Runs blocking file work on the cache's pool and resumes the caller on its
// own executor. Once the cache is gone the work is skipped and `whenGone`
// is the answer.
template <class R, class Work>
asio::awaitable<R> onFilePool(std::shared_ptr<StaticAssetCache::Background> background, Work work, R whenGone) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [background = std::move(background), work = std::move(work),
       whenGone = std::move(whenGone)](auto handler) mutable {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        std::lock_guard lock(background->mu);
        if (background->pool == nullptr) {
          asio::post(home, [handler = std::move(handler), r = std::move(whenGone)]() mutable {
            std::move(handler)(std::move(r));
          });
          return;
        }
        asio::post(*background->pool, [work = std::move(work), handler = std::move(handler), home]() mutable {
          // A failure must not leave the pool's thread: it becomes the answer.
          R r = [&]() -> R {
            try {
              return work();
            } catch (...) {
              return R(base::failMsg("static asset cache: " + base::describeFailure(std::current_exception())));
            }
          }();
          asio::post(home,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable);
}

// Held by a refresh's completion handler, which lives until the spawned task
// has completed or its frame was destroyed unrun: releases the entry's name
// and the task's place, and wakes a waiting shutdown.
class RefreshTicket {
 public:
  RefreshTicket(std::shared_ptr<StaticAssetCache::Background> background, std::string ns, std::string key, uint64_t id)
      : background_(std::move(background)), ns_(std::move(ns)), key_(std::move(key)), id_(id) {}
  RefreshTicket(RefreshTicket&& o) noexcept
      : background_(std::move(o.background_)), ns_(std::move(o.ns_)), key_(std::move(o.key_)), id_(o.id_) {}
  RefreshTicket(const RefreshTicket&) = delete;
  RefreshTicket& operator=(const RefreshTicket&) = delete;
  RefreshTicket& operator=(RefreshTicket&&) = delete;
  ~RefreshTicket() {
    if (!background_) return;
    background_->finish(ns_, key_);
    std::lock_guard lock(background_->mu);
    background_->tasks.erase(id_);
    background_->changed.notify_all();
  }

 private:
  std::shared_ptr<StaticAssetCache::Background> background_;
  std::string ns_;
  std::string key_;
  uint64_t id_;
};

asio::awaitable<void> runRefresh(std::shared_ptr<StaticAssetCache::Background> background,
                                 std::shared_ptr<StaticAssetCache::Files> files, std::string ns, std::string key,
                                 StaticRefreshFetch fetch, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto closing = [&background] {
    std::lock_guard lock(background->mu);
    return background->closed;
  };
  if (closing()) co_return;
  try {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (fetch(deadline) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return;  // out of time
    auto answer = std::get<0>(std::move(outcome));
    if (!answer || !storableStaticAnswer(*answer) || closing()) co_return;
    auto work = [files, ns, key, answer = std::move(*answer)] { return files->store(ns, key, answer); };
    // A failed store leaves the old entry; the next stale hit tries again.
    (void)co_await onFilePool<base::Status>(background, std::move(work), base::Status{});
  } catch (...) {
    // Cancellation, a failing fetch: the old entry stays.
  }
}

}  // namespace

bool StaticAssetCache::Background::start(std::string_view ns, std::string_view key) {
  std::lock_guard lock(mu);
  return refreshing.insert(refreshName(ns, key)).second;
}

void StaticAssetCache::Background::finish(std::string_view ns, std::string_view key) {
  std::lock_guard lock(mu);
  refreshing.erase(refreshName(ns, key));
}

bool StaticAssetCache::startRefresh(std::string_view ns, std::string_view key) { return background_->start(ns, key); }

void StaticAssetCache::finishRefresh(std::string_view ns, std::string_view key) { background_->finish(ns, key); }

bool StaticAssetCache::refresh(const asio::any_io_executor& executor, std::string ns, std::string key,
                               StaticRefreshFetch fetch) {
  if (ns.empty() || key.empty() || !fetch) return false;
  if (!background_->start(ns, key)) return false;
  Background::Task task{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>()};
  uint64_t id = 0;
  {
    std::lock_guard lock(background_->mu);
    if (background_->closed) {
      background_->refreshing.erase(refreshName(ns, key));
      return false;
    }
    id = background_->nextTask++;
    background_->tasks.emplace(id, task);
  }
  // The task is spawned from its own strand, where shutdown also delivers
  // its cancellation, so the two never race; a cancellation that arrives
  // before the spawn is caught by the closing check at the task's start. The
  // caller's thread never runs any of the task.
  auto run = runRefresh(background_, files_, ns, key, std::move(fetch), background_->refreshLimit);
  asio::post(task.strand, [run = std::move(run), task,
                           ticket = RefreshTicket(background_, std::move(ns), std::move(key), id)]() mutable {
    // The completion handler keeps the signal alive for as long as the
    // spawned task may use the handler installed on it.
    asio::co_spawn(task.strand, std::move(run),
                   asio::bind_cancellation_slot(task.signal->slot(), [ticket = std::move(ticket), signal = task.signal](
                                                                         const std::exception_ptr& failure) {
                     base::logTaskFailure(base::Logger(), "static asset refresh", failure);
                   }));
  });
  return true;
}

base::Status StaticAssetCache::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<Background::Task> running;
  {
    std::lock_guard lock(background_->mu);
    background_->closed = true;
    for (const auto& [id, task] : background_->tasks) running.push_back(task);
  }
  for (const auto& task : running) {
    asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  std::unique_lock lock(background_->mu);
  background_->changed.wait_until(lock, deadline, [&] { return background_->tasks.empty(); });
  if (!background_->tasks.empty()) {
    return base::failMsg("static cache refreshes still running: " + std::to_string(background_->tasks.size()));
  }
  return {};
}

StaticAssetCache::~StaticAssetCache() {
  (void)shutdown(std::chrono::steady_clock::time_point::min());
  {
    std::lock_guard lock(background_->mu);
    background_->pool = nullptr;
  }
  // Work already queued (stores and loads of callers still waiting) runs to
  // its end; nothing new reaches the pool.
  pool_.join();
}

asio::awaitable<base::Status> StaticAssetCache::storeAsync(std::string ns, std::string key, StaticAnswer answer) {
  auto work = [files = files_, ns = std::move(ns), key = std::move(key), answer = std::move(answer)] {
    return files->store(ns, key, answer);
  };
  co_return co_await onFilePool<base::Status>(background_, std::move(work),
                                              base::Status(base::failMsg("static asset cache is closed")));
}

}  // namespace tavix::gateway
