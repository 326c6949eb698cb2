#pragma once

// The statement queue: statements run one after the other by a worker thread of their own, the
// result ignored. The worker starts with `Start` (the module's with `db::Start`, called by the
// process's owner), sleeps until an item arrives and ends with `Stop` (after the item it is
// running; items still waiting are dropped). Items added before `Start` wait for it.
// Thread-safe.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"

namespace db {

struct QueueItem {
  DatabasePtr DB;
  std::string Query;
  std::vector<Value> Params;
};

class StatementQueue {
 public:
  StatementQueue() = default;
  // Stops the worker: the item it runs ends, the rest are dropped.
  ~StatementQueue();
  StatementQueue(const StatementQueue&) = delete;
  StatementQueue& operator=(const StatementQueue&) = delete;

  // Adds an item; false once the queue has stopped.
  bool Enqueue(QueueItem item);
  // Blocks until every item added so far has run.
  void Drain();
  // Starts the worker; later calls, and calls after Stop, do nothing.
  void Start();
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<QueueItem> items_;
  bool quited_ = false;
  bool busy_ = false;
  std::thread worker_;
};

// The module's queue.
StatementQueue& Queue();

// Starts and stops the module's queue worker.
void Start();
void Stop();

// Adds an item to the module's queue.
bool Enqueue(QueueItem item);

}  // namespace db
