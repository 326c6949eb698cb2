/*
 * Reads a process's CPU time and resident memory out of /proc, and counts a process's system calls
 * by running perf stat as a child. The perf session lives in a temporary directory holding two
 * fifos and perf's output file: commands go down one fifo, acknowledgements come back on the
 * other, and the count is parsed from the file once perf has ended. The order is Attach, Enable,
 * Stop. Kill is the common clean-up for failed, finished and abandoned sessions, and a failed
 * session leaves a reason text behind.
 */
#include "bench/loadgen/probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to `ms` for fd to become readable.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // A hang-up or error on fd also makes poll return a positive count, so true does not promise
    // data; Command still checks what read returns.
    return r > 0;
  }
}

}  // namespace

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return std::nullopt;
  }
  // The command name is in parentheses and may hold blanks: count fields after the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // Skips the parenthesis and the blank after it, so the first field read is the state: "42 (a b)
  // S 1" leaves "S 1".
  std::istringstream in(stat->substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) {
      utime = std::strtoull(field.c_str(), nullptr, 10);
    } else if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      // The kernel gives both times in clock ticks: 150 user and 50 system ticks at 100 per second
      // make 2.0 seconds.
      const long ticks = ::sysconf(_SC_CLK_TCK);
      return static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
    }
  }
  return std::nullopt;
}

std::optional<long> ProcessRssKb(pid_t pid) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    return std::nullopt;
  }
  // The leading newline ties the match to a line start. A process without user memory, such as a
  // kernel thread, has no such line and gives nullopt.
  const auto at = status->find("\nVmRSS:");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::strtol(status->c_str() + at + 7, nullptr, 10);
}

double SelfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

SyscallCounter::~SyscallCounter() { Kill(); }

bool SyscallCounter::Attach(pid_t pid, const std::string& perf) {
  char tmpl[] = "/tmp/loadgen-perf-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  const std::string ctl = dir_ + "/ctl";
  const std::string ack = dir_ + "/ack";
  const std::string out = dir_ + "/out";
  if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) {
    why_ = std::string("mkfifo: ") + std::strerror(errno);
    return false;
  }
  const std::string pid_text = std::to_string(pid);
  const std::string control = "fifo:" + ctl + "," + ack;
  std::vector<std::string> args = {
      perf, "stat",      "-x",    ",",  "-e", "raw_syscalls:sys_enter", "-p", pid_text, "-D",
      "-1", "--control", control, "-o", out};
  child_ = ::fork();
  if (child_ < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // perf opens both fifos once it has set its counters up; opening them non-blocking on our
  // side first and polling keeps a perf that never gets there from hanging us.
  ack_ = ::open(ack.c_str(), O_RDONLY | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ctl_ < 0) {
    // Opening a fifo write-only and non-blocking fails until some process has it open for reading,
    // so success here means perf has reached its control fifo.
    ctl_ = ::open(ctl.c_str(), O_WRONLY | O_NONBLOCK);
    if (ctl_ >= 0) {
      break;
    }
    int status = 0;
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      // The child has been reaped and its pid may be reused, so it is forgotten before Kill could
      // signal it.
      child_ = -1;
      why_ = "perf ended before counting (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "perf did not open its control fifo";
      Kill();
      return false;
    }
    ::usleep(2000);
  }
  if (ack_ < 0) {
    why_ = std::string("open ack fifo: ") + std::strerror(errno);
    Kill();
    return false;
  }
  // A round trip through the control pipe proves perf is attached and listening.
  if (!Command("disable")) {
    Kill();
    return false;
  }
  return true;
}

bool SyscallCounter::Command(const char* cmd) {
  if (ctl_ < 0) {
    return false;
  }
  const std::string line = std::string(cmd) + "\n";
  if (::write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    why_ = std::string("write to perf: ") + std::strerror(errno);
    return false;
  }
  if (!WaitReadable(ack_, 5000)) {
    why_ = std::string("perf did not acknowledge ") + cmd;
    return false;
  }
  char buf[64];
  const ssize_t n = ::read(ack_, buf, sizeof buf);
  // The sign is tested first: a -1 from read cast to size_t would make a view of enormous length.
  if (n <= 0 ||
      std::string_view(buf, static_cast<std::size_t>(n)).find("ack") == std::string_view::npos) {
    why_ = std::string("perf gave no ack for ") + cmd;
    return false;
  }
  return true;
}

bool SyscallCounter::Enable() { return Command("enable"); }

std::optional<long long> SyscallCounter::Stop() {
  if (child_ < 0) {
    return std::nullopt;
  }
  // The result is held back rather than returned at once, because perf must be ended and reaped
  // whether or not it acknowledged. The SIGINT that follows makes perf stat finish and write its
  // counts to the output file.
  const bool disabled = Command("disable");
  ::kill(child_, SIGINT);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(child_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      why_ = "perf did not end";
      Kill();
      return std::nullopt;
    }
    ::usleep(2000);
  }
  child_ = -1;
  if (!disabled) {
    Kill();
    return std::nullopt;
  }
  auto out = ReadFile(dir_ + "/out");
  Kill();
  if (!out) {
    why_ = "no perf output";
    return std::nullopt;
  }
  // CSV: value,unit,event,... ; "<not counted>" when the process made no call at all.
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) {
      continue;
    }
    const std::string value = line.substr(0, line.find(','));
    if (value == "<not counted>") {
      return 0;
    }
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    // A value with no leading digits, such as "<not supported>", leaves end at the start, and the
    // search goes on to the next line.
    if (end != value.c_str()) {
      return n;
    }
  }
  why_ = "perf output without a count";
  return std::nullopt;
}

// Each resource is reset to its empty marker once released, so repeated calls do nothing more. The
// child goes first, and the files go before the directory, as rmdir removes only empty
// directories.
void SyscallCounter::Kill() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  if (ctl_ >= 0) {
    ::close(ctl_);
    ctl_ = -1;
  }
  if (ack_ >= 0) {
    ::close(ack_);
    ack_ = -1;
  }
  if (!dir_.empty()) {
    for (const char* f : {"/ctl", "/ack", "/out"}) {
      ::unlink((dir_ + f).c_str());
    }
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

}  // namespace bench
