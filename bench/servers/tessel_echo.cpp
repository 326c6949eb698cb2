// Our RPC server with one echo method, for load runs: the service "bench" with the method
// "Echo", which answers its argument (a message with one bytes field) unchanged. It is set up
// through the framework's public calls only: NewServer, MakeReceiver, MakeMethod, Register,
// Serve, Close.
//
//   bench_tessel_server [--port P] [--loops N]
//
// Prints "listening 127.0.0.1:PORT pid PID" once it accepts connections, and serves until
// SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <google/protobuf/wrappers.pb.h>

#include "app/plugins.hpp"
#include "base/runtime.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/server.hpp"
#include "tessel/transport/socket/socket.hpp"
#include "tests/support/ports.hpp"

namespace {

using google::protobuf::BytesValue;

class EchoService {
 public:
  base::Error Echo(const tessel::Context&, const BytesValue& in, BytesValue* out) {
    out->set_value(in.value());
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  unsigned loops = 1;
  CLI::App cli(
      "bench_tessel_server: our transport server with one echo method, for the "
      "comparison.",
      "bench_tessel_server");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--port", port, "Port on 127.0.0.1; 0: a free one")->capture_default_str();
  cli.add_option("--loops", loops, "Event loops; 0: one per CPU of the affinity mask")
      ->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  base::LineBufferStdout();

  // The signals end the process through sigwait below, whatever thread they reach.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  base::Runtime rt({.loops = loops});
  base::Runtime::Install(&rt);
  app::RegisterDefaultPlugins();

  auto s = tessel::NewServer("bench");
  if (!s) {
    std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
    return 1;
  }
  tessel::ServerPtr server = *s;
  if (auto err = server->Register(tessel::MakeReceiver(
          std::make_shared<EchoService>(), {tessel::MakeMethod("Echo", &EchoService::Echo)}));
      err) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    return 1;
  }
  if (port == 0) {
    port = moxtest::FreePort();
    if (port <= 0) {
      std::fprintf(stderr, "free port: none found\n");
      return 1;
    }
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  base::Error serve_err;
  std::atomic<bool> serve_done{false};
  std::thread serving([&] {
    serve_err = server->Serve("tcp", addr);
    serve_done = true;
  });
  // A Serve that has already returned failed (the port was taken since it was picked): what
  // answers on the port then is not this server.
  const bool up = moxtest::WaitAccepts(port, std::chrono::seconds(10)) && !serve_done;
  if (up) {
    std::printf("listening %s pid %d\n", addr.c_str(), static_cast<int>(::getpid()));
  } else {
    std::fprintf(stderr, "server did not start listening on %s\n", addr.c_str());
  }
  int sig = 0;
  if (up) {
    sigwait(&stop_signals, &sig);
  }
  if (auto err = server->Close(); err) {
    std::fprintf(stderr, "close: %s\n", err.Text().c_str());
  }
  serving.join();
  rt.Stop();
  base::Runtime::Uninstall(&rt);
  if (serve_err && !up) {
    std::fprintf(stderr, "serve: %s\n", serve_err.Text().c_str());
  }
  return up ? 0 : 1;
}
