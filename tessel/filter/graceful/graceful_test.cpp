#include "tessel/filter/graceful/graceful.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/wrappers.pb.h>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "app/plugins.hpp"
#include "tessel/client.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/transport/socket/socket.hpp"

extern char** environ;

namespace tessel::graceful {
namespace {

using google::protobuf::StringValue;

// The helper server as a child process, its standard input and output on pipes.
class Helper {
 public:
  explicit Helper(bool hold_register = false) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      env.push_back(*e);
    }
    std::string hold = "GRACEFUL_HELPER_HOLD_REGISTER=1";
    if (hold_register) {
      env.push_back(hold.data());
    }
    env.push_back(nullptr);
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(GRACEFUL_HELPER), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, GRACEFUL_HELPER, &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ != nullptr) {
      fclose(stdout_);
    }
    if (stdin_ >= 0) {
      close(stdin_);
    }
  }

  // The next line it printed; empty at the end of its output.
  std::string Line() {
    char buf[512];
    if (fgets(buf, sizeof buf, stdout_) == nullptr) {
      return "";
    }
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    lines_.push_back(s);
    return s;
  }
  // Lines up to and including the one that starts with `prefix`.
  std::string LineStartingWith(const std::string& prefix) {
    for (std::string l = Line(); !l.empty(); l = Line()) {
      if (l.starts_with(prefix)) {
        return l;
      }
    }
    return "";
  }
  void Signal(int signo) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime runs a signal's handler at the next call it intercepts on the
    // thread that received it; sent to the process, a SIGHUP was lost about one run in three
    // here (a second one was handled). Sent to the main thread, which waits in an intercepted
    // call, it is handled at once; the handlers are the process's either way.
    ASSERT_EQ(syscall(SYS_tgkill, pid_, pid_, signo), 0);
#else
    ASSERT_EQ(kill(pid_, signo), 0);
#endif
  }
  void Poke() { ASSERT_EQ(write(stdin_, "x", 1), 1); }
  // Ends its standard input and returns its exit status; -1 when it had to be killed because it
  // did not exit within 10 s.
  int Finish() {
    close(stdin_);
    stdin_ = -1;
    const pid_t pid = pid_;
    pid_ = -1;
    auto exited = std::async(std::launch::async, [pid] {
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    });
    bool killed = false;
    if (exited.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      kill(pid, SIGKILL);
      killed = true;
    }
    const int status = exited.get();
    while (!Line().empty()) {
    }
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  std::vector<std::string> lines_;
};

class GracefulTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app::RegisterDefaultPlugins(); }

  static ClientPtr Dial(const std::string& addr) {
    ClientConfig cfg;
    cfg.service = "svc";
    cfg.timeout = std::chrono::seconds(20);
    auto c = Client::Dial(addr, cfg);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }
};

// SIGTERM with a call in progress: the close begins, the call finishes and its reply is
// written, then the listener closes, the endpoint is deregistered, OnClose runs and Serve
// returns success; the process exits 0.
TEST_F(GracefulTest, TermClosesInOrder) {
  Helper h;
  const std::string listening = h.LineStartingWith("listening ");
  ASSERT_FALSE(listening.empty());
  const std::string addr = listening.substr(10);
  ClientPtr c = Dial(addr);
  ASSERT_TRUE(c);
  StringValue in;
  in.set_value("x");
  auto call = c->Go("Hold", &in);
  ASSERT_EQ(h.LineStartingWith("method start"), "method start");
  h.Signal(SIGTERM);
  const base::Error err = call->Wait();
  ASSERT_FALSE(err) << err.Text();
  StringValue out;
  ASSERT_FALSE(call->Decode(&out));
  EXPECT_EQ(out.value(), "held x");
  ASSERT_EQ(h.LineStartingWith("serve returned: "), "serve returned: ");
  std::vector<std::string> after(h.Lines().begin() + 3, h.Lines().end());
  EXPECT_EQ(after,
            (std::vector<std::string>{"close begins", "method done", "write", "listener close",
                                      "deregister", "on close", "serve returned: "}));
  EXPECT_EQ(h.Lines()[0], "register");
  c->Close();
  EXPECT_EQ(h.Finish(), 0);
}

// SIGHUP makes Serve return success at once; nothing is closed or deregistered and the
// endpoint still accepts and serves new connections.
TEST_F(GracefulTest, HupReturnsAndKeepsServing) {
  Helper h;
  const std::string listening = h.LineStartingWith("listening ");
  ASSERT_FALSE(listening.empty());
  const std::string addr = listening.substr(10);
  h.Signal(SIGHUP);
  ASSERT_EQ(h.LineStartingWith("serve returned: "), "serve returned: ");
  ClientPtr c = Dial(addr);
  ASSERT_TRUE(c);
  StringValue in;
  in.set_value("still here");
  StringValue out;
  ASSERT_FALSE(c->Call("Echo", &in, &out));
  EXPECT_EQ(out.value(), "still here");
  // Later stopping signals are caught and dropped: the process stays up.
  h.Signal(SIGTERM);
  ASSERT_FALSE(c->Call("Echo", &in, &out));
  c->Close();
  EXPECT_EQ(h.Finish(), 0);
  for (const auto& l : h.Lines()) {
    EXPECT_NE(l, "deregister");
    EXPECT_NE(l, "listener close");
  }
}

// SIGTERM while the endpoint is still registering: the close waits for the registration; a
// port that serving opens meanwhile is closed again (none stays open), the endpoint is
// deregistered, OnClose runs and the process exits 0.
TEST_F(GracefulTest, TermDuringRegistration) {
  Helper h(true);
  ASSERT_EQ(h.LineStartingWith("register"), "register");
  h.Signal(SIGTERM);
  ASSERT_EQ(h.LineStartingWith("close begins"), "close begins");
  h.Poke();
  ASSERT_EQ(h.LineStartingWith("serve returned: "), "serve returned: ");
  std::vector<std::string> lines = h.Lines();
  // Whether the registration ended before or after the close had begun.
  if (lines.size() > 2 && lines[2].starts_with("listening ")) {
    const std::string addr = lines[2].substr(10);
    lines.erase(lines.begin() + 2);
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    base::error_code ec;
    probe.connect(asio::ip::tcp::endpoint(
                      asio::ip::make_address("127.0.0.1"),
                      static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))),
                  ec);
    EXPECT_TRUE(ec) << "the port stayed open";
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"register", "close begins", "listener close",
                                             "deregister", "on close", "serve returned: "}));
  EXPECT_EQ(h.Finish(), 0);
}

}  // namespace
}  // namespace tessel::graceful
