#pragma once

// What a load run measures on the server process besides the calls: its CPU time from
// /proc/<pid>/stat, its resident set from /proc/<pid>/status, and the system calls it makes,
// counted by `perf stat -e raw_syscalls:sys_enter -p <pid>` held disabled until the window
// opens, so that perf's own start-up falls outside it.

#include <sys/types.h>

#include <optional>
#include <string>

namespace bench {

// utime + stime of every thread of `pid`, in seconds; nullopt when it cannot be read.
std::optional<double> ProcessCpuSeconds(pid_t pid);
// VmRSS of `pid` in KiB; nullopt when it cannot be read.
std::optional<long> ProcessRssKb(pid_t pid);
// This process's own utime + stime, in seconds.
double SelfCpuSeconds();

// One perf counting session attached to a process. Every failure (no perf, no permission, no
// tracepoint) leaves it unusable and Stop returns nullopt; `Why` tells what went wrong.
class SyscallCounter {
 public:
  SyscallCounter() = default;
  ~SyscallCounter();  // ends perf if it still runs
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // Starts perf, disabled, on `pid`; waits (bounded) until it answers on its control pipe.
  bool Attach(pid_t pid, const std::string& perf = "perf");
  // Enables counting: the window opens.
  bool Enable();
  // Disables counting, ends perf and returns the count of the window.
  std::optional<long long> Stop();

  const std::string& Why() const { return why_; }

 private:
  bool Command(const char* cmd);
  void Kill();

  pid_t child_ = -1;
  int ctl_ = -1;  // our end of perf's control fifo
  int ack_ = -1;  // our end of its acknowledgement fifo
  std::string dir_;
  std::string why_;
};

}  // namespace bench
