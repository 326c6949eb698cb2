// How each way of ending the service ends it: the exit status, whether "shutdown!!!!!" is
// logged, whether the endpoint was taken back from Nacos, and that the process is gone within
// 3 s of what ended it, whatever Nacos does meanwhile.
//
// MOXNAME_UNDER_TEST, when set, names another build of the binary to run the same table on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "moxname/serving_harness.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace {

using moxtest::Process;
using moxtest::TempDir;
using Clock = std::chrono::steady_clock;

std::string Binary() {
  const char* other = std::getenv("MOXNAME_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : MOXNAME_BINARY;
}

enum class Trigger {
  kSignal,         // `signo` while serving
  kCenterEnd,      // the center closes the link while serving
  kStartFailure,   // the RPC port is taken: the process's start is the trigger
  kNacosSilent,    // Nacos stops answering while serving, then `signo`
  kPending,        // Nacos silent from the start: `signo` while the registration waits
  kCenterPending,  // a center that never answers: `signo` while the center registration waits
};

struct Ending {
  std::string name;
  Trigger trigger;
  int signo;
  int status;
  bool shutdown_logged;
  // Whether the endpoint is gone from Nacos once the process has ended; nullopt where Nacos
  // could not answer (frozen), so that nothing can be told.
  std::optional<bool> deregistered;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class ExitTest : public testing::TestWithParam<Ending> {};

TEST_P(ExitTest, StatusLogNacosAndTime) {
  const Ending& e = GetParam();
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  const moxtest::LoopbackSocket held(true);  // a port this test holds, listening
  ASSERT_NE(held.Port(), 0);
  const std::string port = e.trigger == Trigger::kStartFailure
                               ? "port: \"" + std::to_string(held.Port()) + "\"\n"
                               : moxtest::RPCPortYaml();
  TempDir dir;
  // A center that takes the connection (the kernel does) and never answers the registration.
  const moxtest::LoopbackSocket mute_center(true);
  const std::string center =
      e.trigger == Trigger::kCenterPending
          ? "center:\n  ip: 127.0.0.1\n  port: " + std::to_string(mute_center.Port()) +
                "\n  name: moxname\n  version: 1\n"
          : platform.CenterYaml();
  dir.Write("config.yaml",
            "name: moxname\n" + port + "httpport: \"\"\n" + platform.NacosYaml() + center);
  if (e.trigger == Trigger::kPending) {
    platform.Sim().Freeze();
  }

  Clock::time_point trigger = Clock::now();
  Process p(Binary(), dir.path());
  switch (e.trigger) {
    case Trigger::kStartFailure:
      break;
    case Trigger::kCenterPending:
      // The names are loaded and the link waits for its reply.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      trigger = Clock::now();
      p.Signal(e.signo);
      break;
    case Trigger::kPending:
      ASSERT_TRUE(p.WaitForStderr("starting service")) << p.err();
      // The registration's request is on its way to the frozen Nacos.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      trigger = Clock::now();
      p.Signal(e.signo);
      break;
    case Trigger::kSignal:
    case Trigger::kNacosSilent:
      ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
      if (e.trigger == Trigger::kNacosSilent) {
        platform.Sim().Freeze();
      }
      trigger = Clock::now();
      p.Signal(e.signo);
      break;
    case Trigger::kCenterEnd:
      ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
      trigger = Clock::now();
      ASSERT_EQ(platform.Center().Command("close").rfind("ok", 0), 0u);
      break;
  }
  const int status = p.Exit(std::chrono::seconds(30));
  const auto took = Clock::now() - trigger;
  RecordProperty(
      "ended_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  if (e.trigger == Trigger::kPending || e.trigger == Trigger::kNacosSilent) {
    platform.Sim().Thaw();
  }

  EXPECT_EQ(status, e.status) << p.err();
  EXPECT_EQ(p.err().find("shutdown!!!!!") != std::string::npos, e.shutdown_logged) << p.err();
  if (e.deregistered) {
    EXPECT_EQ(platform.Sim().InstancesOf("moxname").empty(), *e.deregistered) << p.err();
  }
  EXPECT_LT(took, std::chrono::seconds(3))
      << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms\n"
      << p.err();
  if (e.trigger == Trigger::kCenterEnd) {
    EXPECT_NE(p.err().find("moxname center closed,exit"), std::string::npos) << p.err();
  }
  if (e.status == 2) {
    const auto records = moxtest::Records(p.err());
    ASSERT_FALSE(records.empty()) << p.err();
    EXPECT_EQ(records.back().value("level", ""), "panic") << p.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitTest,
    testing::Values(
        Ending{"SIGTERM", Trigger::kSignal, SIGTERM, 0, true, true},
        Ending{"SIGINT", Trigger::kSignal, SIGINT, 0, true, true},
        Ending{"SIGQUIT", Trigger::kSignal, SIGQUIT, 0, true, true},
        // At once: nothing closed, the endpoint left registered.
        Ending{"SIGHUP", Trigger::kSignal, SIGHUP, 0, false, false},
        Ending{"CenterEnd", Trigger::kCenterEnd, 0, 0, false, true},
        // The registration made before listening failed stays in place.
        Ending{"StartFailure", Trigger::kStartFailure, 0, 2, false, false},
        Ending{"NacosSilent", Trigger::kNacosSilent, SIGTERM, 0, true, std::nullopt},
        Ending{"RegistrationPending", Trigger::kPending, SIGTERM, 0, true, std::nullopt},
        // At once, registration or not.
        Ending{"RegistrationPendingSIGHUP", Trigger::kPending, SIGHUP, 0, false, std::nullopt},
        // Before serving starts the stopping signals have their default effect: the process
        // is ended by the signal at once, and never reached Nacos.
        Ending{"CenterRegistrationPending", Trigger::kCenterPending, SIGTERM, 128 + SIGTERM, false,
               true}),
    [](const auto& tp) { return tp.param.name; });

}  // namespace
