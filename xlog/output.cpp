#include "xlog/output.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "base/die.hpp"
#include "xlog/xlog.hpp"

namespace xlog {
namespace internal {

using Clock = std::chrono::steady_clock;

// What is not yet on standard error is at most these two buffers: the one callers fill and the
// one being written.
constexpr std::size_t kBatchBytes = 32 * 1024;
// The writer does not wait for the batch's time once it holds this much.
constexpr std::size_t kEarlyBytes = 16 * 1024;
// A batch is written this long after its first record at the latest (when the writer gets the
// CPU): well within the 10 ms that a kill may lose.
constexpr auto kBatchDelay = std::chrono::milliseconds(5);

struct Batch {
  std::string filling;         // buf_mu
  std::string writing;         // whoever holds write_mu
  Clock::time_point first_at;  // buf_mu: when `filling` got its first record
  bool writer_idle = false;    // buf_mu: the writer waits on `wake`
  bool stop = false;           // buf_mu
  std::condition_variable wake;
};

namespace {

// Held across every write to standard error, so that writes never interleave and batches go out
// in the order they were taken. Always taken before buf_mu.
constinit std::mutex write_mu;
// Guards `active` and its `filling` side.
constinit std::mutex buf_mu;
constinit Batch* active = nullptr;

// Time and error of a failed write, on the error output (standard error as well), on a line of
// its own. write_mu is held.
void ReportWriteError(int err, bool mid_line) {
  auto t = std::chrono::system_clock::now();
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  char zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  char buf[128];
  auto text = fmt::format("{}{}.{:09} {} write error: write /dev/stderr: {}\n",
                          mid_line ? "\n" : "", date, ns, zone, strerror_r(err, buf, sizeof buf));
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// `a` then `b` to standard error in one writev, under write_mu. Short writes and interrupts are
// retried; an output left non-blocking by someone else is waited on rather than losing the
// rest, up to `wait_ms` at a time (-1: as long as it takes); an output that has no room for that
// long gets no more.
void WriteOut(std::string_view a, std::string_view b, int wait_ms = -1) {
  iovec v[2];
  int count = 0;
  for (std::string_view part : {a, b}) {
    if (!part.empty()) {
      v[count++] = {const_cast<char*>(part.data()), part.size()};
    }
  }
  iovec* next = v;
  bool mid_line = false;
  while (count > 0) {
    ssize_t n = ::writev(STDERR_FILENO, next, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&out, 1, wait_ms) == 0) {
          return;
        }
        continue;
      }
      ReportWriteError(errno, mid_line);
      return;
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      mid_line = static_cast<const char*>(next->iov_base)[next->iov_len - 1] != '\n';
      ++next;
      --count;
    }
    if (count > 0 && done > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
      mid_line = true;
    }
  }
}

// The active batch's records, handed to the holder of write_mu (who clears them once written);
// nullptr without a BatchWriter.
std::string* TakeFilling() {
  std::lock_guard lock(buf_mu);
  if (active == nullptr) {
    return nullptr;
  }
  active->filling.swap(active->writing);
  return &active->writing;
}

// What is buffered, then `text`, in one write.
void WriteThrough(std::string_view text) {
  std::lock_guard lock(write_mu);
  std::string* batch = TakeFilling();
  WriteOut(batch ? std::string_view(*batch) : std::string_view(), text);
  if (batch) {
    batch->clear();
  }
}

void RunWriter(Batch* b) {
  std::unique_lock lock(buf_mu);
  while (!b->stop) {
    if (b->filling.empty()) {
      b->writer_idle = true;
      b->wake.wait(lock);
      b->writer_idle = false;
      continue;
    }
    if (b->filling.size() < kEarlyBytes) {
      const auto due = b->first_at + kBatchDelay;
      if (Clock::now() < due) {
        b->writer_idle = true;
        b->wake.wait_until(lock, due);
        b->writer_idle = false;
        continue;
      }
    }
    lock.unlock();
    WriteThrough({});
    lock.lock();
  }
}

// Forks: the child gets the locks free and no batch (its copy of the buffered records is the
// parent's to write, and the child has no writer thread).
void BeforeFork() {
  write_mu.lock();
  buf_mu.lock();
}
void AfterForkInParent() {
  buf_mu.unlock();
  write_mu.unlock();
}
void AfterForkInChild() {
  active = nullptr;
  buf_mu.unlock();
  write_mu.unlock();
}

// Ends batching: the buffered records, which the caller (holding write_mu) writes out; every
// record after them is written by its caller.
std::string Detach(const Batch* b) {
  std::string rest;
  std::lock_guard lock(buf_mu);
  if (active != nullptr && (b == nullptr || active == b)) {
    rest.swap(active->filling);
    active = nullptr;
  }
  return rest;
}

// base::Die's first step: what is buffered, on standard error if that goes within bounds. The
// process must end even when a writer is stuck on a full output holding write_mu, or the
// output has no room: Die's own report is bounded the same way.
constexpr auto kDieLockWait = std::chrono::milliseconds(200);
constexpr int kDieWriteWaitMs = 1000;

void FlushBeforeDie() {
  const auto until = Clock::now() + kDieLockWait;
  std::unique_lock lock(write_mu, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (Clock::now() >= until) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  std::string* batch = TakeFilling();
  if (batch) {
    WriteOut(*batch, {}, kDieWriteWaitMs);
    batch->clear();
  }
}

// exit() without the BatchWriter's destructor.
void AtExit() {
  std::lock_guard lock(write_mu);
  WriteOut(Detach(nullptr), {});
}

}  // namespace

void Put(std::string_view text, bool now) {
  if (!now) {
    std::lock_guard lock(buf_mu);
    if (Batch* b = active; b != nullptr && b->filling.size() + text.size() <= kBatchBytes) {
      const std::size_t before = b->filling.size();
      if (before == 0) {
        b->first_at = Clock::now();
      }
      b->filling.append(text);
      // The writer sleeps until a batch starts, then until the batch's time or its early size.
      if (b->writer_idle &&
          (before == 0 || (before < kEarlyBytes && b->filling.size() >= kEarlyBytes))) {
        b->wake.notify_one();
      }
      return;
    }
  }
  WriteThrough(text);
}

}  // namespace internal

BatchWriter::BatchWriter() {
  static const bool hooks = [] {
    pthread_atfork(internal::BeforeFork, internal::AfterForkInParent, internal::AfterForkInChild);
    std::atexit(internal::AtExit);
    base::OnDie(internal::FlushBeforeDie);
    return true;
  }();
  (void)hooks;
  auto batch = std::make_unique<internal::Batch>();
  batch->filling.reserve(internal::kBatchBytes);
  batch->writing.reserve(internal::kBatchBytes);
  {
    std::lock_guard lock(internal::buf_mu);
    if (internal::active != nullptr) {
      return;  // another one serves the process
    }
    internal::active = batch.get();
  }
  batch_ = std::move(batch);
  thread_ = std::thread(internal::RunWriter, batch_.get());
}

BatchWriter::~BatchWriter() { Stop(); }

void BatchWriter::Stop() {
  if (!batch_) {
    return;
  }
  {
    std::lock_guard lock(internal::buf_mu);
    batch_->stop = true;
    batch_->wake.notify_one();
  }
  thread_.join();
  {
    std::lock_guard lock(internal::write_mu);
    internal::WriteOut(internal::Detach(batch_.get()), {});
  }
  batch_.reset();
}

void Flush() { internal::WriteThrough({}); }

}  // namespace xlog
