// The gRPC side of the comparison: a callback server of grpc.testing.BenchmarkService whose
// UnaryCall answers the request's payload, on an insecure port.
//
//   bench_grpc_server [--port P]
//
// Prints "listening 127.0.0.1:PORT pid PID" once it accepts, and serves until SIGINT or
// SIGTERM. gRPC sizes its own thread pools from the CPUs it may run on; pinned to one CPU
// (taskset), it polls and runs the calls there.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "benchmark_service.grpc.pb.h"

namespace {

class EchoService final : public grpc::testing::BenchmarkService::CallbackService {
  grpc::ServerUnaryReactor* UnaryCall(grpc::CallbackServerContext* ctx,
                                      const grpc::testing::SimpleRequest* req,
                                      grpc::testing::SimpleResponse* resp) override {
    resp->mutable_payload()->set_body(req->payload().body());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  CLI::App cli("bench_grpc_server: the gRPC callback echo server of the comparison.",
               "bench_grpc_server");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--port", port, "Port on 127.0.0.1; 0: a free one")->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  EchoService service;
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "gRPC server did not start on port %d\n", port);
    return 1;
  }
  std::printf("listening 127.0.0.1:%d pid %d\n", bound, static_cast<int>(::getpid()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown();
  server->Wait();
  return 0;
}
