// The center substitute from the outside: its flags, and a control channel on which every
// command gets exactly one line and events reach only a client that asked for them, so a
// person reading one line after a command reads that command's answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tools/center-sim/center_sim_driver.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A loopback TCP client that reads line by line, each read with a time limit.
class LineClient {
 public:
  explicit LineClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LineClient() { Close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool Send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next line without its newline; "<none>" when nothing came within the limit.
  std::string Line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (n < 0 && errno == EINTR) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = n > 0 ? ::read(fd_, chunk, sizeof chunk) : 0;
      if (got <= 0) {
        return "<none>";
      }
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

struct SimRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs center-sim with `args` and collects both streams until it ends.
SimRun RunSim(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv = {MOX_CENTER_SIM_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) {
    cargs.push_back(a.data());
  }
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  SimRun r;
  if (rc == 0) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    const auto end = Clock::now() + std::chrono::seconds(10);
    while ((p[0].fd >= 0 || p[1].fd >= 0) && Clock::now() < end) {
      if (::poll(p, 2, 100) < 0 && errno != EINTR) {
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          char chunk[4096];
          const ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
          if (n > 0) {
            into[i]->append(chunk, static_cast<std::size_t>(n));
          } else {
            p[i].fd = -1;
          }
        }
      }
    }
    if (p[0].fd >= 0 || p[1].fd >= 0) {
      ::kill(pid, SIGKILL);  // a flag check that starts serving instead of ending
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

struct FlagCase {
  std::vector<std::string> args;
  int status;
  bool helpOnStdout;
};

// --help prints the flags on standard output and ends with 0; an unknown flag, a flag without
// its value or a value out of range ends with 2, the reason on standard error and nothing on
// standard output (the sim never starts serving).
TEST(CenterSimFlagsTest, HelpAndBadFlags) {
  const std::vector<FlagCase> cases = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"--bogus"}, 2, false},
      {{"--port"}, 2, false},
      {{"--port", "abc"}, 2, false},
      {{"--port", "70000"}, 2, false},
      {{"--events-stdout", "5"}, 2, false},
      {{"--read-timeout-ms", "-1"}, 2, false},
      {{"stray"}, 2, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    const SimRun r = RunSim(c.args);
    EXPECT_EQ(r.status, c.status) << name << "\nstdout: " << r.out << "\nstderr: " << r.err;
    if (c.helpOnStdout) {
      EXPECT_NE(r.out.find("--control-port"), std::string::npos) << name << ": " << r.out;
      EXPECT_NE(r.out.find("--ports-file"), std::string::npos) << name;
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_EQ(r.out, "") << name;
      EXPECT_NE(r.err, "") << name;
    }
  }
}

// A flag given twice takes its last value, so a test can override the driver's own flags (it
// passes --events-stdout 0 first).
TEST(CenterSimFlagsTest, RepeatedFlagTakesTheLast) {
  mox_test::CenterSim sim({"--events-stdout", "1", "--read-timeout-ms", "5000"});
  EXPECT_GT(sim.Port(), 0);
  EXPECT_EQ(sim.Command("connections"), "ok connections=0");
}

// Every command, good or bad, gets exactly one line back, in the order sent: a batch written
// in one go is answered line for line, and the line after the last answer is the answer of the
// next command (nothing extra came in between).
TEST(CenterSimControlTest, EachCommandGetsOneLine) {
  mox_test::CenterSim sim;
  LineClient c(sim.ControlPort());
  ASSERT_TRUE(c.Connected());
  const std::vector<std::pair<std::string, std::string>> table = {
      {"connections", "ok connections=0"},
      {"join 1001 4", "err no service connected"},
      {"leave 1001 4", "err no service connected"},
      {"handshake 1001 4 mask", "err no service connected"},
      {"burst 1001 4 3", "err no service connected"},
      {"raw 00ff", "err no service connected"},
      {"raw 0", "err usage: raw HEX"},
      {"join x 4", "err usage: join ID TYPE [IP] [PORT] [mask] [mix] [route] [split=N]"},
      {"register result=300", "err bad result"},
      {"register action=reply delay=0", "ok"},
      {"events maybe", "err usage: events [on|off]"},
      {"events off", "ok events=off"},
      {"close", "ok closed=0"},
      {"bogus", "err unknown command bogus"},
  };
  std::string batch;
  for (const auto& [cmd, want] : table) {
    batch += cmd + "\n";
  }
  ASSERT_TRUE(c.Send(batch));
  for (const auto& [cmd, want] : table) {
    EXPECT_EQ(c.Line(), want) << cmd;
  }
  ASSERT_TRUE(c.Send("connections\n"));
  EXPECT_EQ(c.Line(), "ok connections=0");
}

// Events reach only the clients that asked with "events on", and stop after "events off"; a
// client that never asked reads its answers and nothing else while a service comes and goes.
TEST(CenterSimControlTest, EventsOnlyToClientsThatAsked) {
  mox_test::CenterSim sim;  // the driver's own client asks for events
  LineClient quiet(sim.ControlPort());
  LineClient listener(sim.ControlPort());
  ASSERT_TRUE(quiet.Connected());
  ASSERT_TRUE(listener.Connected());
  ASSERT_TRUE(listener.Send("events on\n"));
  ASSERT_EQ(listener.Line(), "ok events=on");
  ASSERT_TRUE(quiet.Send("events off\n"));
  ASSERT_EQ(quiet.Line(), "ok events=off");

  auto service = std::make_unique<LineClient>(sim.Port());
  ASSERT_TRUE(service->Connected());
  ASSERT_TRUE(sim.WaitEvent("event connected "));
  EXPECT_EQ(listener.Line().rfind("event connected 127.0.0.1:", 0), 0u);
  // The event went out to every client that asked before this command was read, so one that
  // had been sent to the quiet client would come before the answer.
  ASSERT_TRUE(quiet.Send("connections\n"));
  EXPECT_EQ(quiet.Line(), "ok connections=1");

  service.reset();
  ASSERT_TRUE(sim.WaitEvent("event closed "));
  EXPECT_EQ(listener.Line().rfind("event closed 127.0.0.1:", 0), 0u);
  ASSERT_TRUE(quiet.Send("connections\n"));
  EXPECT_EQ(quiet.Line(), "ok connections=0");

  // After "events off" the listener hears nothing more: its next line is an answer.
  ASSERT_TRUE(listener.Send("events off\n"));
  ASSERT_EQ(listener.Line(), "ok events=off");
  service = std::make_unique<LineClient>(sim.Port());
  ASSERT_TRUE(service->Connected());
  ASSERT_TRUE(sim.WaitEvent("event connected "));
  ASSERT_TRUE(listener.Send("connections\n"));
  EXPECT_EQ(listener.Line(), "ok connections=1");
  ASSERT_TRUE(quiet.Send("connections\n"));
  EXPECT_EQ(quiet.Line(), "ok connections=1");
}

}  // namespace
