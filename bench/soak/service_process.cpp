/*
 * A reader thread pumps the child's output and hands each line to a parser that keeps a short tail
 * and updates counters. Standard error is parsed as JSON records, whose messages start and end
 * watches in a set keyed by app and name; standard output is only searched for an error mark. One
 * mutex guards tail, counters and set, so totals can be read while the child runs. Termination
 * signals the child, lets the reader drain the output, joins it, and only then collects the exit
 * status.
 */
#include "bench/soak/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace soak {

namespace {

constexpr std::size_t kTailLines = 60;

bool EndsWith(const std::string& s, std::string_view end) { return s.ends_with(end); }

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary, const std::filesystem::path& dir)
    : process_(binary, dir, [this](bool err, std::string_view line) { Line(err, line); }) {
  // Every 100 ms the reader looks whether it should stop.
  reader_ = std::thread([this] {
    while (!stop_.load() && process_.Pump(std::chrono::milliseconds(100))) {
    }
    // Stored however the loop ended, so a stop request that finds the output still open leaves
    // this false.
    ended_.store(process_.Ended());
  });
}

ServiceProcess::~ServiceProcess() {
  stop_.store(true);
  if (reader_.joinable()) {
    reader_.join();
  }
  // The harness kills the child if it still runs.
}

void ServiceProcess::Line(bool err, std::string_view line) {
  std::lock_guard lock(mu_);
  tail_.push_back((err ? "err: " : "out: ") + std::string(line));
  // Each call adds one line, so dropping one is enough to hold the limit.
  if (tail_.size() > kTailLines) {
    tail_.pop_front();
  }
  if (!err) {
    if (line.find("[ERROR]") != std::string::npos) {
      ++counts_.framework_errors;
    }
    return;
  }
  // With exceptions off, text that is not JSON gives a discarded value and is skipped, though it
  // stays in the tail.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return;
  }
  const std::string level = j.value("level", "");
  const std::string msg = j.value("msg", "");
  // A record without a level reads as "" and so counts as an error.
  if (level != "info" && level != "debug" && level != "warn") {
    ++counts_.errors;
  }
  // One table's lines come in the order of its changes, so a watch is followed by name.
  const auto ended = [this](const std::string& watch) {
    if (watching_.erase(watch) == 0) {
      ++counts_.unmatched;
    }
  };
  if (const auto at = msg.find(" get name: "); at != std::string::npos) {
    ++counts_.handed_out;
    // A repeated hand-out leaves a single entry, so one later join or recycle line matches and a
    // second counts as unmatched.
    if (!watching_.insert(msg.substr(0, at) + " " + msg.substr(at + 11)).second) {
      ++counts_.stale;
    }
  } else if (EndsWith(msg, " successfully connected")) {
    ++counts_.connected;
    // "<app> name: [<id>] <name> successfully connected"
    const auto app_end = msg.find(" name: [");
    const auto name_at = msg.find("] ", app_end);
    if (app_end != std::string::npos && name_at != std::string::npos) {
      // 23 is the length of " successfully connected". In "a name: [7] bob successfully connected"
      // (38 characters) name_at is 10, so the name is 38 - 23 - 12 = 3 characters from 12: "bob".
      ended(msg.substr(0, app_end) + " " +
            msg.substr(name_at + 2, msg.size() - 23 - (name_at + 2)));
    }
  } else if (msg.starts_with("recycle ")) {
    ++counts_.recycled;
    // "recycle <app> name: [<id>] <name>"
    const auto app_end = msg.find(" name: [");
    const auto name_at = msg.find("] ", app_end);
    if (app_end != std::string::npos && name_at != std::string::npos) {
      ended(msg.substr(8, app_end - 8) + " " + msg.substr(name_at + 2));
    }
  } else if (msg.find(" put name: ") != std::string::npos) {
    ++counts_.put;
  } else if (msg.find(" server [") != std::string::npos && EndsWith(msg, " join")) {
    ++counts_.joined;
  } else if (msg.find(" server [") != std::string::npos && EndsWith(msg, " leave")) {
    ++counts_.left;
  } else if (msg.starts_with("init names (false)")) {
    ++counts_.reloads;
  }
}

LogCounts ServiceProcess::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string ServiceProcess::Tail() {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : tail_) {
    all += l + "\n";
  }
  return all;
}

std::uint64_t ServiceProcess::Rss() const {
  std::ifstream in("/proc/" + std::to_string(process_.Pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      // The kernel reports kB: "VmRSS: 2048 kB" parses as 2048, stopping at the unit, and returns
      // 2097152.
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

int ServiceProcess::Terminate(std::chrono::milliseconds limit) {
  if (reaped_) {
    return -1;
  }
  process_.Signal(SIGTERM);
  // The reader reads the last lines up to the end of the output, before the counts are taken.
  const auto end = Clock::now() + limit;
  while (!ended_.load() && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_.store(true);
  reader_.join();
  reaped_ = true;
  // Read again after the join, since the reader may have seen the end just as the limit passed.
  if (!ended_.load()) {
    process_.Signal(SIGKILL);
    (void)process_.Exit(std::chrono::seconds(5));
    return -1;
  }
  return process_.Exit(std::chrono::seconds(5));
}

}  // namespace soak
