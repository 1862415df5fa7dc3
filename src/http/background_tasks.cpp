#include "http/background_tasks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <vector>

#include "base/task_failure.h"

namespace tavix::http {

namespace asio = boost::asio;

BackgroundTasks::BackgroundTasks(asio::io_context& io, base::Logger logger) : io_(io), logger_(std::move(logger)) {}

BackgroundTasks::~BackgroundTasks() = default;

bool BackgroundTasks::spawn(Task task) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(registry_->mu);
    if (registry_->closed) return false;
    const uint64_t id = registry_->nextId++;
    entry = std::make_shared<Entry>(asio::make_strand(io_), registry_, id);
    registry_->tasks[id] = entry;
  }
  // The task starts on its strand, after the slot is bound there, so the
  // signal and the task never run at the same time. The task counts as
  // running until its last handler, which holds the entry, is gone.
  asio::post(entry->strand, [logger = logger_, entry, task = std::move(task)]() mutable {
    asio::co_spawn(
        entry->strand, std::move(task),
        asio::bind_cancellation_slot(entry->signal.slot(), [logger, entry](const std::exception_ptr& failure) {
          base::logTaskFailure(logger, "background task", failure);
        }));
  });
  return true;
}

void BackgroundTasks::Registry::finished(uint64_t id) {
  std::lock_guard lock(mu);
  tasks.erase(id);
  if (tasks.empty()) idle.notify_all();
}

bool BackgroundTasks::cancelAndJoin(std::chrono::steady_clock::time_point deadline) {
  {
    std::vector<std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(registry_->mu);
      registry_->closed = true;
      for (auto& [id, weak] : registry_->tasks) {
        if (auto e = weak.lock()) all.push_back(std::move(e));
      }
    }
    for (auto& e : all) {
      asio::post(e->strand, [e] { e->signal.emit(asio::cancellation_type::terminal); });
    }
    // Let go of them here (outside the lock, which an entry's end takes):
    // held through the wait, they would keep their tasks counted.
  }
  std::unique_lock lock(registry_->mu);
  return registry_->idle.wait_until(lock, deadline, [this] { return registry_->tasks.empty(); });
}

size_t BackgroundTasks::running() const {
  std::lock_guard lock(registry_->mu);
  return registry_->tasks.size();
}

}  // namespace tavix::http
