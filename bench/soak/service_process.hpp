#pragma once

// The moxname binary as a child of the soak, in a working directory of its own (the tests'
// process harness, with a line sink). Its log is read as it comes, line by line, and only
// counted (a soak writes millions of lines); the last lines are kept for the report. Its
// resident memory is read from /proc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <sys/types.h>

#include "tests/support/process.hpp"

namespace soak {

// What the service logged so far.
struct LogCounts {
  std::uint64_t handed_out = 0;  // "<app> get name: <name>"
  std::uint64_t connected = 0;   // "... successfully connected": a watch ended by its join
  std::uint64_t recycled = 0;    // "recycle <app> name: ...": a watch ran out
  // A hand-out of a name whose earlier watch had not ended: the name was given back and handed
  // out again, so that earlier watch ends without a line of its own.
  std::uint64_t stale = 0;
  // A join or recycle line for a name with no watch running: a watch that ended twice.
  std::uint64_t unmatched = 0;
  std::uint64_t put = 0;      // "<app> put name: <name>"
  std::uint64_t joined = 0;   // "<app> server [<id>]<name> join": a join found its name free
  std::uint64_t left = 0;     // "<app> server [<id>]<name> leave"
  std::uint64_t reloads = 0;  // "init names (false) ..."
  std::uint64_t errors = 0;   // records at error level and above
  std::uint64_t framework_errors = 0;  // "[ERROR]" lines of the RPC framework on stdout
};

class ServiceProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `binary` in `dir` (which holds its config.yaml).
  ServiceProcess(const std::string& binary, const std::filesystem::path& dir);
  ~ServiceProcess();  // kills it if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return process_.Pid(); }
  LogCounts Counts();
  // The last lines of standard error and standard output.
  std::string Tail();
  // Resident memory in bytes (VmRSS), 0 when it cannot be read.
  std::uint64_t Rss() const;
  // True once the process has ended (its output streams closed).
  bool Ended() const { return ended_.load(); }
  // SIGTERM, then its exit status (128 + signal when a signal ended it), -1 when it did not end
  // within `limit` (it is killed then).
  int Terminate(std::chrono::milliseconds limit);

 private:
  void Line(bool err, std::string_view line);

  moxtest::Process process_;  // read by reader_ only, until it has ended
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  bool reaped_ = false;
  std::mutex mu_;
  LogCounts counts_;
  std::unordered_set<std::string> watching_;  // "<app> <name>" of every watch running
  std::deque<std::string> tail_;
  std::thread reader_;
};

}  // namespace soak
