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
  auto entry = std::make_shared<Entry>(asio::make_strand(io_));
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    id = nextId_++;
    tasks_[id] = entry;
  }
  // The task starts on its strand, after the slot is bound there, so the
  // signal and the task never run at the same time.
  asio::post(entry->strand, [this, id, entry, task = std::move(task)]() mutable {
    asio::co_spawn(
        entry->strand, std::move(task),
        asio::bind_cancellation_slot(entry->signal.slot(), [this, id, entry](const std::exception_ptr& failure) {
          base::logTaskFailure(logger_, "background task", failure);
          finished(id);
        }));
  });
  return true;
}

void BackgroundTasks::finished(uint64_t id) {
  std::lock_guard lock(mu_);
  tasks_.erase(id);
  if (tasks_.empty()) idle_.notify_all();
}

bool BackgroundTasks::cancelAndJoin(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, e] : tasks_) all.push_back(e);
  }
  for (auto& e : all) {
    asio::post(e->strand, [e] { e->signal.emit(asio::cancellation_type::terminal); });
  }
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return tasks_.empty(); });
}

size_t BackgroundTasks::running() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace tavix::http
