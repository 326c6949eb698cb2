#pragma once

// The lifecycle of a transport server or a client connection: active, closing, closed, with
// no way back. Thread-safe: one atomic value.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessel {

class Status {
 public:
  virtual ~Status() = default;
  virtual bool IsActive() const = 0;
  virtual bool IsClosed() const = 0;
  // True once closing began, so also once closed.
  virtual bool IsClosing() const = 0;
  virtual void ToClosed() = 0;
  virtual void ToClosing() = 0;
};

// 0 active, 1 closing, 2 closed, read and written atomically.
class status : public Status {
 public:
  bool IsActive() const override { return v_.load() == 0; }
  bool IsClosed() const override { return v_.load() == 2; }
  bool IsClosing() const override { return v_.load() >= 1; }
  void ToClosed() override { v_.store(2); }
  void ToClosing() override { v_.store(1); }
  // Active to closing in one atomic step; false when closing had already begun.
  bool TryToClosing() {
    std::int32_t active = 0;
    return v_.compare_exchange_strong(active, 1);
  }

 private:
  std::atomic<std::int32_t> v_{0};
};

std::unique_ptr<status> NewStatus();

}  // namespace tessel
