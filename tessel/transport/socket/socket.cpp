#include "tessel/transport/socket/socket.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "base/asio.hpp"
#include <atomic>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "tessel/plugins.hpp"

namespace tessel::socket {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string Endpoint(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Conditions after which trying again later may work.
bool IsTemporary(const base::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

base::ErrorKind KindOf(const base::error_code& ec) {
  if (ec == asio::error::timed_out) {
    return base::ErrorKind::kTimeout;
  }
  return IsTemporary(ec) ? base::ErrorKind::kTemporary : base::ErrorKind::kGeneric;
}

// "host:port" into its parts; the host may be empty or an IPv6 literal in brackets.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

bool KnownNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

asio::io_context& Io() { return base::Runtime::Get().Io(); }

}  // namespace

// One connected socket and its write queue. Everything but the atomic flag and the addresses
// (fixed at connect) is touched on the strand only.
struct Socket::Conn : std::enable_shared_from_this<Socket::Conn> {
  struct Out {
    Bytes owned;
    std::span<const std::uint8_t> view;
    AsyncTransporter::WriteDone done;
  };

  Conn(Strand s, asio::ip::tcp::socket so) : strand(std::move(s)), sock(std::move(so)) {
    base::error_code ec;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    if (auto ep = sock.local_endpoint(ec); !ec) {
      local = Endpoint(ep);
    }
    if (auto ep = sock.remote_endpoint(ec); !ec) {
      remote = Endpoint(ep);
    }
  }

  base::Error OpError(const char* op, const base::error_code& ec) const {
    if (ec == asio::error::eof && op[0] == 'r') {
      return base::ErrEOF;
    }
    if (closed.load() || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      return base::Error(
          fmt::format("{} tcp {}->{}: use of closed network connection", op, local, remote),
          base::ErrorKind::kClosed);
    }
    return base::Error(fmt::format("{} tcp {}->{}: {}", op, local, remote, ec.message()),
                       KindOf(ec));
  }

  void Enqueue(Out out) {
    asio::post(strand, [self = shared_from_this(), out = std::move(out)]() mutable {
      if (self->closed.load()) {
        out.done(self->OpError("write", asio::error::operation_aborted), std::move(out.owned));
        return;
      }
      self->outbox.push_back(std::move(out));
      self->Pump();
    });
  }

  // Writes what is queued, several frames in one gather write, each frame whole.
  void Pump() {
    if (writing || outbox.empty()) {
      return;
    }
    writing = true;
    constexpr std::size_t kMaxBatch = 64;
    constexpr std::size_t kMaxBatchBytes = 1u << 20;
    std::size_t bytes = 0;
    while (!outbox.empty() && inflight.size() < kMaxBatch &&
           (inflight.empty() || bytes + outbox.front().view.size() <= kMaxBatchBytes)) {
      bytes += outbox.front().view.size();
      inflight.push_back(std::move(outbox.front()));
      outbox.pop_front();
    }
    buffers.clear();
    for (const Out& o : inflight) {
      buffers.emplace_back(o.view.data(), o.view.size());
    }
    asio::async_write(sock, buffers,
                      asio::bind_executor(strand, [self = shared_from_this()](
                                                      const base::error_code& ec, std::size_t) {
                        self->writing = false;
                        const base::Error err = ec ? self->OpError("write", ec) : base::Error();
                        std::vector<Out> finished;
                        finished.swap(self->inflight);
                        for (Out& o : finished) {
                          o.done(err, std::move(o.owned));
                        }
                        if (err) {
                          self->FailQueued(err);
                          return;
                        }
                        self->Pump();
                      }));
  }

  void FailQueued(const base::Error& err) {
    std::deque<Out> queued;
    queued.swap(outbox);
    for (Out& o : queued) {
      o.done(err, std::move(o.owned));
    }
  }

  Strand strand;
  asio::ip::tcp::socket sock;
  std::string local;
  std::string remote;
  std::atomic<bool> closed{false};
  std::deque<Out> outbox;
  std::vector<Out> inflight;
  std::vector<asio::const_buffer> buffers;
  bool writing = false;
};

Socket::Socket() = default;

Socket::Socket(Strand strand, asio::ip::tcp::socket conn)
    : conn_(std::make_shared<Conn>(std::move(strand), std::move(conn))) {}

Socket::~Socket() {
  if (conn_ && !conn_->closed.load()) {
    Close();
  }
}

base::Error Socket::Close() {
  if (!conn_) {
    return {};
  }
  if (conn_->closed.exchange(true)) {
    return conn_->OpError("close", asio::error::bad_descriptor);
  }
  asio::post(conn_->strand, [c = conn_] {
    base::error_code ec;
    c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    c->FailQueued(c->OpError("write", asio::error::operation_aborted));
  });
  return {};
}

base::Error Socket::Dial(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) {
    return base::Error(fmt::format("dial {}: unknown network {}", network, network));
  }
  if (conn_) {
    return base::Error(fmt::format("dial {} {}: already connected", network, address));
  }
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) {
    return base::Error(fmt::format("dial {} {}: missing port in address", network, address));
  }
  base::error_code ec;
  asio::ip::tcp::resolver resolver(Io());
  auto endpoints = resolver.resolve(host.empty() ? "127.0.0.1" : host, port, ec);
  if (ec) {
    return base::Error(fmt::format("dial {} {}: {}", network, address, ec.message()));
  }
  Strand strand = asio::make_strand(Io());
  auto sock = std::make_shared<asio::ip::tcp::socket>(strand);
  auto done = std::make_shared<std::promise<base::error_code>>();
  auto result = done->get_future();
  asio::post(strand, [sock, endpoints, done] {
    asio::async_connect(
        *sock, endpoints,
        [done](const base::error_code& e, const asio::ip::tcp::endpoint&) { done->set_value(e); });
  });
  if (dial_timeout_.count() > 0 && result.wait_for(dial_timeout_) == std::future_status::timeout) {
    // Closing the socket on its strand ends the connect, which then reports "aborted".
    asio::post(strand, [sock] {
      base::error_code ignored;
      sock->close(ignored);
    });
    result.wait();
    return base::Error(fmt::format("dial {} {}: i/o timeout", network, address),
                       base::ErrorKind::kTimeout);
  }
  ec = result.get();
  if (ec) {
    return base::Error(fmt::format("dial {} {}: {}", network, address, ec.message()), KindOf(ec));
  }
  conn_ = std::make_shared<Conn>(std::move(strand), std::move(*sock));
  return {};
}

std::string Socket::LocalAddr() const { return conn_ ? conn_->local : std::string(); }

std::string Socket::RemoteAddr() const { return conn_ ? conn_->remote : std::string(); }

std::expected<std::size_t, base::Error> Socket::Read(std::span<std::uint8_t> buffer) {
  if (!conn_) {
    return std::unexpected(base::Error("read: not connected"));
  }
  if (conn_->closed.load()) {
    return std::unexpected(conn_->OpError("read", asio::error::bad_descriptor));
  }
  auto done = std::make_shared<std::promise<std::expected<std::size_t, base::Error>>>();
  auto result = done->get_future();
  asio::post(conn_->strand, [c = conn_, buffer, done] {
    c->sock.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        asio::bind_executor(c->strand, [c, done](const base::error_code& ec, std::size_t n) {
          if (ec) {
            done->set_value(std::unexpected(c->OpError("read", ec)));
          } else {
            done->set_value(n);
          }
        }));
  });
  return result.get();
}

std::expected<std::size_t, base::Error> Socket::Write(std::span<const std::uint8_t> buffer) {
  if (!conn_) {
    return std::unexpected(base::Error("write: not connected"));
  }
  if (conn_->strand.running_in_this_thread()) {
    return std::unexpected(base::Error("write: blocking write from the connection's strand"));
  }
  auto done = std::make_shared<std::promise<base::Error>>();
  auto result = done->get_future();
  conn_->Enqueue(
      Conn::Out{{}, buffer, [done](base::Error err, Bytes) { done->set_value(std::move(err)); }});
  if (base::Error err = result.get(); err) {
    return std::unexpected(err);
  }
  return buffer.size();
}

asio::any_io_executor Socket::Executor() {
  return conn_ ? asio::any_io_executor(conn_->strand) : asio::any_io_executor(Io().get_executor());
}

asio::awaitable<std::expected<std::size_t, base::Error>> Socket::AsyncRead(
    std::span<std::uint8_t> buffer) {
  if (!conn_) {
    co_return std::unexpected(base::Error("read: not connected"));
  }
  std::shared_ptr<Conn> c = conn_;
  if (c->closed.load()) {
    co_return std::unexpected(c->OpError("read", asio::error::bad_descriptor));
  }
  auto [ec, n] =
      co_await c->sock.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  if (ec) {
    co_return std::unexpected(c->OpError("read", ec));
  }
  co_return n;
}

void Socket::AsyncWrite(Bytes buffer, WriteDone done) {
  if (!conn_) {
    done(base::Error("write: not connected"), std::move(buffer));
    return;
  }
  Conn::Out out{std::move(buffer), {}, std::move(done)};
  out.view = out.owned;
  conn_->Enqueue(std::move(out));
}

// The listening socket on a strand of its own; `closed` is strand-only.
struct ServerSocket::Ln {
  explicit Ln(asio::io_context& io) : strand(asio::make_strand(io)), acc(strand) {}

  base::Error AcceptError(const base::error_code& ec) const {
    if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return base::Error(fmt::format("accept tcp {}: use of closed network connection", addr),
                         base::ErrorKind::kClosed);
    }
    return base::Error(fmt::format("accept tcp {}: {}", addr, ec.message()), KindOf(ec));
  }

  Socket::Strand strand;
  asio::ip::tcp::acceptor acc;
  std::string addr;
  bool closed = false;
};

ServerSocket::ServerSocket() : listened_future_(listened_.get_future().share()) {}

ServerSocket::~ServerSocket() {
  if (ln_ && !closed_.load()) {
    Close();
  }
  std::call_once(listened_once_, [this] { listened_.set_value(""); });
}

base::Error ServerSocket::Listen(std::string_view network, std::string_view address) {
  auto fail = [&](const std::string& text) {
    std::call_once(listened_once_, [this] { listened_.set_value(""); });
    return base::Error(fmt::format("listen {} {}: {}", network, address, text));
  };
  if (!KnownNetwork(network)) {
    return fail(fmt::format("unknown network {}", network));
  }
  if (ln_) {
    return fail("already listening");
  }
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) {
    return fail("missing port in address");
  }
  base::error_code ec;
  asio::ip::tcp::resolver resolver(Io());
  if (host.empty()) {
    host = network == "tcp6" ? "::" : "0.0.0.0";
  }
  auto endpoints = resolver.resolve(host, port, asio::ip::tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return fail(ec ? ec.message() : "no address");
  }
  auto ln = std::make_shared<Ln>(Io());
  const asio::ip::tcp::endpoint ep = endpoints.begin()->endpoint();
  ln->acc.open(ep.protocol(), ec);
  if (!ec) {
    ln->acc.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    ln->acc.bind(ep, ec);
    if (ec) {
      return fail("bind: " + ec.message());
    }
  }
  if (!ec) {
    ln->acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return fail(ec.message());
  }
  ln->addr = Endpoint(ln->acc.local_endpoint(ec));
  ln_ = std::move(ln);
  std::call_once(listened_once_, [this] { listened_.set_value(ln_->addr); });
  return {};
}

std::expected<std::shared_ptr<Transporter>, base::Error> ServerSocket::Accept() {
  if (!ln_) {
    return std::unexpected(base::Error("accept: not listening"));
  }
  using Result = std::expected<std::shared_ptr<Transporter>, base::Error>;
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  asio::post(ln_->strand, [ln = ln_, done] {
    if (ln->closed) {
      done->set_value(std::unexpected(ln->AcceptError(asio::error::bad_descriptor)));
      return;
    }
    Socket::Strand conn_strand = asio::make_strand(Io());
    auto on_accept = [ln, conn_strand, done](const base::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) {
        done->set_value(std::unexpected(ln->AcceptError(ec)));
        return;
      }
      done->set_value(std::make_shared<Socket>(conn_strand, std::move(s)));
    };
    ln->acc.async_accept(conn_strand, asio::bind_executor(ln->strand, std::move(on_accept)));
  });
  return result.get();
}

base::Error ServerSocket::Close() {
  if (!ln_) {
    return {};
  }
  if (closed_.exchange(true)) {
    return base::Error(fmt::format("close tcp {}: use of closed network connection", ln_->addr),
                       base::ErrorKind::kClosed);
  }
  auto done = std::make_shared<std::promise<base::Error>>();
  auto result = done->get_future();
  auto close = [ln = ln_, done] {
    ln->closed = true;
    base::error_code ec;
    ln->acc.close(ec);
    done->set_value(ec ? base::Error(fmt::format("close tcp {}: {}", ln->addr, ec.message()))
                       : base::Error());
  };
  // With the I/O threads gone (the process is ending) nothing else touches the acceptor.
  if (ln_->strand.running_in_this_thread() || Io().stopped()) {
    close();
  } else {
    asio::post(ln_->strand, close);
  }
  return result.get();
}

std::string ServerSocket::WaitAddr() { return listened_future_.get(); }

base::Error Register() {
  static const base::Error result = RegisterTransporter(
      "socket", [] { return std::make_shared<Socket>(); },
      [] { return std::make_unique<ServerSocket>(); });
  return result;
}

}  // namespace tessel::socket
