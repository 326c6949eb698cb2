/*
 * Passes items from any number of callers to a single worker thread: callers append to a deque
 * under one mutex, and the worker takes from its front and runs each statement with the mutex
 * released. quited_ is set once and never reset, so a stopped queue cannot start again.
 */
#include "db/queue.hpp"

namespace db {

void StatementQueue::Start() {
  std::lock_guard lk(mu_);
  if (quited_ || worker_.joinable()) return;
  worker_ = std::thread([this] { run(); });
}

StatementQueue::~StatementQueue() { Stop(); }

void StatementQueue::Stop() {
  std::thread worker;
  {
    std::lock_guard lk(mu_);
    quited_ = true;
    items_.clear();
    // Moved out so that the join below runs without the mutex, which the worker needs to see
    // quited_ and return.
    worker = std::move(worker_);
  }
  cv_.notify_all();
  idle_cv_.notify_all();
  if (worker.joinable()) worker.join();
}

bool StatementQueue::Enqueue(QueueItem item) {
  {
    std::lock_guard lk(mu_);
    if (quited_) return false;
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

void StatementQueue::Drain() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [this] { return quited_ || (items_.empty() && !busy_); });
}

void StatementQueue::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return quited_ || !items_.empty(); });
    if (quited_) return;
    QueueItem item = std::move(items_.front());
    items_.pop_front();
    busy_ = true;
    lk.unlock();
    if (item.DB != nullptr) {
      (void)item.DB->Exec(item.Query, std::span<const Value>(item.Params));
    }
    // Releases the handle and the texts while the mutex is still free, before the queue can be
    // reported idle.
    item = QueueItem{};
    lk.lock();
    busy_ = false;
    if (items_.empty()) idle_cv_.notify_all();
  }
}

bool Enqueue(QueueItem item) { return Queue().Enqueue(std::move(item)); }

void Start() { Queue().Start(); }

void Stop() { Queue().Stop(); }

}  // namespace db
