#include "tessel/transport_server.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "tessel/errors.hpp"
#include "tessel/logger.hpp"
#include "tessel/plugins.hpp"
#include "tessel/util/address.hpp"

namespace tessel {

std::unique_ptr<status> NewStatus() { return std::make_unique<status>(); }

const base::Error FrameReader::ErrNeedMore("frame reader: more bytes needed");

// Serves the protocol the buffered bytes from the frame's first byte on.
class FrameReader::Replay : public Reader {
 public:
  explicit Replay(FrameReader& f) : f_(f), pos_(f.start_) {}

  std::expected<std::size_t, base::Error> Read(std::span<std::uint8_t> dst) override {
    if (dst.empty()) {
      return 0;
    }
    if (pos_ < f_.end_) {
      const std::size_t n = std::min(dst.size(), f_.end_ - pos_);
      std::memcpy(dst.data(), f_.buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (f_.end_err_) {
      return std::unexpected(f_.end_err_);
    }
    f_.need_ = (pos_ - f_.start_) + dst.size();
    return std::unexpected(ErrNeedMore);
  }

  std::size_t pos() const { return pos_; }

 private:
  FrameReader& f_;
  std::size_t pos_;
};

asio::awaitable<base::Error> FrameReader::ReadFrame(Protocol& protocol, Message& message,
                                                    AsyncTransporter& conn) {
  for (;;) {
    base::Error err = Decode(protocol, message);
    if (!err.Is(ErrNeedMore)) {
      co_return err;
    }
    while (!Ended() && Buffered() < Needed()) {
      auto n = co_await conn.AsyncRead(Space());
      if (n) {
        Commit(*n);
      } else {
        SetEnd(n.error());
      }
    }
  }
}

base::Error FrameReader::Decode(Protocol& protocol, Message& message) {
  Replay replay(*this);
  base::Error err = protocol.DecodeMessage(replay, message);
  if (err) {
    return err.Is(ErrNeedMore) ? ErrNeedMore : err;
  }
  start_ = replay.pos();
  need_ = 0;
  if (start_ == end_) {
    start_ = end_ = 0;
    // One big frame does not pin its buffer for the life of the connection.
    if (buf_.size() > (1u << 20)) {
      Bytes().swap(buf_);
    }
  }
  return {};
}

std::span<std::uint8_t> FrameReader::Space(std::size_t min) {
  const std::size_t want = std::max(min, need_ > Buffered() ? need_ - Buffered() : 0);
  if (buf_.size() - end_ < want && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < want) {
    buf_.resize(end_ + want);
  }
  return std::span<std::uint8_t>(buf_).subspan(end_);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const std::int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  const bool neg = ns < 0;
  const std::uint64_t u = neg ? static_cast<std::uint64_t>(-ns) : static_cast<std::uint64_t>(ns);
  // A whole part and a fraction with trailing zeros dropped, in the largest unit below 1s
  // where the value is at least 1, seconds otherwise (with minutes and hours in front).
  auto fixed = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = fmt::format("{}", v / unit);
    std::uint64_t frac = v % unit;
    if (frac != 0) {
      std::string digits = fmt::format("{:0{}}", frac, fmt::format("{}", unit - 1).size());
      while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
      }
      s += "." + digits;
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1000'000) {
    out = fixed(u, 1000) + "µs";
  } else if (u < 1000'000'000) {
    out = fixed(u, 1000'000) + "ms";
  } else {
    const std::uint64_t total_s = u / 1000'000'000;
    const std::uint64_t h = total_s / 3600;
    const std::uint64_t m = (total_s / 60) % 60;
    const std::uint64_t rest = u - (h * 3600 + m * 60) * 1000'000'000;
    if (h > 0) {
      out += fmt::format("{}h", h);
    }
    if (h > 0 || m > 0) {
      out += fmt::format("{}m", m);
    }
    out += fixed(rest, 1000'000'000) + "s";
  }
  return neg ? "-" + out : out;
}

std::expected<TransportServerPtr, base::Error> NewTransportServerWithOptions(
    std::string name, ServeTransportFunc handler, Options option) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<ServerTransporter> tr = GetServerTransporter(option.GetTransporterName());
  if (!tr) {
    return std::unexpected(base::Error("transporter undefined"));
  }
  TransportServerPtr ts(new TransportServer());
  ts->ctx_ = std::move(ctx);
  ts->ctxCancel_ = std::move(cancel);
  ts->tr_ = std::move(tr);
  ts->info_.Name = std::move(name);
  ts->option_ = std::make_shared<const Options>(std::move(option));
  ts->handler_ = std::move(handler);
  ts->filters_ = globalServerFilters();
  return ts;
}

std::expected<TransportServerPtr, base::Error> NewTransportServer(
    std::string name, ServeTransportFunc handler, const std::vector<OptionPtr>& options) {
  return NewTransportServerWithOptions(std::move(name), std::move(handler), NewOptions(options));
}

TransportServer::~TransportServer() = default;

void TransportServer::AddFilter(ServerFilterPtr filter) { filters_.push_back(std::move(filter)); }

base::Error TransportServer::Serve(const std::string& network, const std::string& address) {
  auto [advertised, err] = util::PrepareAddress(address);
  info_.Addr = std::move(advertised);
  if (err) {
    return err;
  }
  handler_ = wrapTransportServer(filters_, std::move(handler_));
  ServeFunc chain = wrapServe(
      filters_, [this](const std::string& n, const std::string& a) { return serve(n, a); });
  return chain(network, address);
}

base::Error TransportServer::Close() {
  CloseFunc chain = wrapClose(filters_, [this] { return close(); });
  return chain();
}

base::Error TransportServer::serve(const std::string& network, const std::string& address) {
  if (status_.IsClosing()) {
    return {};
  }
  if (const auto& registry = option_->GetRegistry()) {
    if (auto err = registry->Register(info_); err) {
      return base::Error::Wrap("failed to register service", err);
    }
  }
  if (auto err = tr_->Listen(network, address); err) {
    return err;
  }
  std::chrono::nanoseconds tempDelay{0};
  for (;;) {
    if (status_.IsClosing()) {
      return ErrConnIsClosed;
    }
    auto conn = tr_->Accept();
    if (conn) {
      // The job owns copies of what it needs: a connection may outlive the accept loop.
      base::Runtime::Get().Work(
          [handler = handler_, ctx = ctx_, wg = wg_, self = this, c = std::move(*conn)]() mutable {
            handler(std::move(ctx), std::move(wg), self, std::move(c));
          });
      continue;
    }
    if (status_.IsClosing()) {
      return ErrConnIsClosed;
    }
    if (conn.error().IsKind(base::ErrorKind::kTemporary)) {
      using namespace std::chrono_literals;
      tempDelay = tempDelay.count() == 0 ? std::chrono::nanoseconds(5ms)
                                         : std::min<std::chrono::nanoseconds>(tempDelay * 2, 1s);
      logger().Errorf("tessel.TransportServer.serve: accept error: {}; retrying in {}",
                      conn.error().Text(), FormatDuration(tempDelay));
      if (sleep_) {
        sleep_(tempDelay);
      } else {
        std::this_thread::sleep_for(tempDelay);
      }
      continue;
    }
    return base::Error::Wrap("failed to accept connection", conn.error());
  }
}

base::Error TransportServer::close() {
  if (!status_.TryToClosing()) {
    return {};
  }
  ctxCancel_();
  wg_->Wait();
  base::Error listener_err = tr_->Close();
  base::Error deregister_err;
  if (const auto& registry = option_->GetRegistry()) {
    deregister_err = registry->Deregister(info_);
  }
  status_.ToClosed();
  if (listener_err && deregister_err) {
    return base::Error::Wrap(deregister_err.Text(), listener_err);
  }
  return listener_err;
}

}  // namespace tessel
