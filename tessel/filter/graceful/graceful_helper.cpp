// A server under the graceful filter for the signal tests: prints each step of its life on
// standard output, one line each, and exits once its standard input ends.
//
//   listening <addr> | register | method start | close begins | method done | write |
//   listener close | deregister | on close | serve returned: <error text>

#include <google/protobuf/wrappers.pb.h>
#include <sys/prctl.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/plugins.hpp"
#include "tessel/codec/proto/codec.hpp"
#include "tessel/filter/graceful/graceful.hpp"
#include "tessel/plugins.hpp"
#include "tessel/protocol/tcp/tcp.hpp"
#include "tessel/server.hpp"
#include "tessel/transport/socket/socket.hpp"

namespace {

using google::protobuf::StringValue;

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

class PrintingRegistry : public tessel::DefaultRegistry {
 public:
  base::Error Register(const tessel::ServiceInfo&) override {
    Say("register");
    if (std::getenv("GRACEFUL_HELPER_HOLD_REGISTER") != nullptr) {
      // Registration lasts until the test writes a byte to our standard input.
      char c;
      while (::read(0, &c, 1) < 0 && errno == EINTR) {
      }
    }
    return {};
  }
  base::Error Deregister(const tessel::ServiceInfo&) override {
    Say("deregister");
    return {};
  }
};

// A connection that reports its writes.
class PrintingConn : public tessel::Transporter {
 public:
  explicit PrintingConn(std::shared_ptr<tessel::Transporter> c) : c_(std::move(c)) {}
  base::Error Close() override { return c_->Close(); }
  asio::awaitable<base::Error> Dial(std::string n, std::string a,
                                    std::chrono::milliseconds t) override {
    return c_->Dial(std::move(n), std::move(a), t);
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::awaitable<std::expected<std::size_t, base::Error>> Read(
      std::span<std::uint8_t> b) override {
    return c_->Read(b);
  }
  void Write(std::span<const asio::const_buffer> b, WriteDone done) override {
    c_->Write(b, [done = std::move(done)](const base::Error& err) {
      Say("write");
      done(err);
    });
  }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  std::shared_ptr<tessel::Transporter> c_;
};

// The socket listener, reporting its close and its connections' writes.
class PrintingListener : public tessel::ServerTransporter {
 public:
  explicit PrintingListener(asio::io_context& loop) : ln_(loop) {}
  asio::awaitable<std::expected<std::shared_ptr<tessel::Transporter>, base::Error>> Accept(
      asio::io_context& conn_loop) override {
    auto c = co_await ln_.Accept(conn_loop);
    if (!c) {
      co_return c;
    }
    co_return std::make_shared<PrintingConn>(*c);
  }
  base::Error Close() override {
    Say("listener close");
    return ln_.Close();
  }
  base::Error Listen(std::string_view n, std::string_view a) override {
    base::Error err = ln_.Listen(n, a);
    if (!err) {
      Say("listening " + ln_.Addr());
    }
    return err;
  }
  std::string Addr() const override { return ln_.Addr(); }

 private:
  tessel::socket::ServerSocket ln_;
};

class Held {
 public:
  base::Error Hold(const tessel::Context&, const StringValue& in, StringValue* out) {
    Say("method start");
    release_.wait();
    Say("method done");
    out->set_value("held " + in.value());
    return {};
  }
  base::Error Echo(const tessel::Context&, const StringValue& in, StringValue* out) {
    out->set_value(in.value());
    return {};
  }
  void Release() { go_.set_value(); }

 private:
  std::promise<void> go_;
  std::shared_future<void> release_ = go_.get_future().share();
};

}  // namespace

int main() {
  // The test that started us may be killed; we must not outlive it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  app::RegisterDefaultPlugins();
  tessel::MustRegister(tessel::RegisterTransporter(
      "printing",
      [](asio::io_context& loop) { return std::make_shared<tessel::socket::Socket>(loop); },
      [](asio::io_context& loop) { return std::make_unique<PrintingListener>(loop); }));

  auto server = tessel::NewServer(
      "svc", {tessel::WithRegistry(std::make_shared<PrintingRegistry>()),
              tessel::newFuncOption([](tessel::Options& o) { o.SetTransporterName("printing"); })});
  if (!server) {
    Say("error " + server.error().Text());
    return 1;
  }
  auto held = std::make_shared<Held>();
  if (auto err = (*server)->Register(
          tessel::MakeReceiver(held, {tessel::MayBlock(tessel::MakeMethod("Hold", &Held::Hold)),
                                      tessel::MakeMethod("Echo", &Held::Echo)}));
      err) {
    Say("error " + err.Text());
    return 1;
  }
  std::weak_ptr<tessel::Server> weak = *server;
  (*server)->AddFilter(std::make_shared<tessel::graceful::Graceful>(
      [weak, held]() -> base::Error {
        Say("close begins");
        held->Release();
        auto s = weak.lock();
        return s ? s->Close() : base::Error();
      },
      [] { Say("on close"); }));
  const base::Error err = (*server)->Serve("tcp", "127.0.0.1:0");
  Say("serve returned: " + err.Text());
  // Signals interrupt the read (the handlers do not restart calls); only the end of the input
  // ends the process.
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
  }
  // After SIGHUP the accept loop is still serving, as it does in the service until the process
  // ends; end the way the service's entry point does, without tearing down what still runs.
  std::fflush(nullptr);
  std::_Exit(0);
}
