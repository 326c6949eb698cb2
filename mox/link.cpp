#include "mox/link.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/bridge.hpp"
#include "base/resolve.hpp"
#include "moxsdk/protocol/protocol.hpp"

namespace mox {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a host lookup may take: the resolver's own time-outs and retries, which have no bound
// of ours.
constexpr std::chrono::seconds kResolveAllowance{30};
// The loop's own steps around the waits that have their bounds.
constexpr std::chrono::seconds kStepAllowance{5};
// Stop's wait for the loop, which runs only short steps.
constexpr std::chrono::seconds kStopBound{1};

}  // namespace

std::expected<std::vector<std::uint8_t>, base::Error> GetLocalMacAddr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(
        base::Error(fmt::format("route ip+net: netlinkrib: {}", std::strerror(errno))));
  }
  std::optional<std::vector<std::uint8_t>> first;
  for (ifaddrs* a = list; a != nullptr && !first; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      first.emplace(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
      if (std::all_of(first->begin(), first->end(), [](std::uint8_t b) { return b == 0; })) {
        first->clear();  // a loopback interface has no hardware address
      }
    }
  }
  ::freeifaddrs(list);
  if (!first) {
    return std::unexpected(base::Error("no network interface"));
  }
  return *first;
}

namespace {

struct Dialed {
  base::Error err;
  std::string resolved;  // ip:port
  std::optional<asio::ip::tcp::socket> conn;
};

// One attempt on `loop`: resolve (when `resolveOnly`), or dial with the time-out.
asio::awaitable<Dialed> DialOnce(asio::io_context& loop, std::string host, std::string port,
                                 bool resolveOnly) {
  using namespace asio::experimental::awaitable_operators;
  Dialed out;
  auto [rec, results] = co_await base::Resolve(host, port);
  const std::string address = fmt::format("{}:{}", host, port);
  if (rec || results.empty()) {
    out.err = base::Error(
        fmt::format("lookup {}: {}", host, rec ? rec.message() : std::string("no address")));
    co_return out;
  }
  out.resolved =
      fmt::format("{}:{}", results.front().address().to_string(), results.front().port());
  if (resolveOnly) {
    co_return out;
  }
  asio::ip::tcp::socket sock(loop);
  asio::steady_timer timer(loop, DialTimeout);
  auto r = co_await (asio::async_connect(sock, results, use_tuple) || timer.async_wait(use_tuple));
  if (r.index() == 1) {
    out.err =
        base::Error(fmt::format("dial tcp {}: i/o timeout", address), base::ErrorKind::kTimeout);
    co_return out;
  }
  auto [cec, ep] = std::get<0>(r);
  (void)ep;
  if (cec) {
    out.err = base::Error(fmt::format("dial tcp {}: connect: {}", address, cec.message()));
    co_return out;
  }
  out.conn.emplace(std::move(sock));
  co_return out;
}

// How connect-and-register ended: `registering` tells a failed registration (which the close
// callback hears of) from a connection that was never made.
struct Started {
  base::Error err;
  bool registering = false;
};

// Init's bound: every wait of connect-and-register has its own, this is their sum (each
// attempt looks the host up again).
std::chrono::nanoseconds StartBound(std::int64_t retries) {
  // More attempts than this would take longer than anybody waits for a start (years).
  const std::int64_t attempts = std::min<std::int64_t>(retries, 6'000'000) + 1;
  return (attempts + 1) * kResolveAllowance + attempts * DialTimeout + RegisterTimeout +
         kStepAllowance;
}

}  // namespace

struct Link::State : std::enable_shared_from_this<Link::State> {
  State(base::Runtime& r, asio::any_io_executor h)
      : rt(r), loop(r.NextLoop()), handlers(std::move(h)), wake(loop) {}

  base::Runtime& rt;
  asio::io_context& loop;
  const asio::any_io_executor handlers;

  // Set before Init starts the coroutine, only read afterwards.
  Config config;
  const xlog::Logger* logger = &xlog::logger;
  std::uint32_t currentServerType = 0;
  std::shared_ptr<ServerChangeNotifyHandle> serverChangeHandle;
  std::function<void(const base::Error&)> onCenterClose;
  std::function<void(const base::Error&)> dialObserver;
  MsgRegisterServer reg;

  // Loop only once Init has begun.
  std::function<void()> onClosed;
  std::shared_ptr<Socket> centerSocket;
  bool stopped = false;
  std::optional<Message> reply;  // centerPending, once the reply handler has handed it over
  bool recvEnded = false;
  asio::steady_timer wake;  // wakes the registration: a reply, the end of the receive side

  // Written by the registration on the loop; read once Init has returned.
  std::uint32_t currentServerID = 0;
  HostServerInfo hostServerInfo = NewHostServerInfo();

  // The registration waits for one reply while set; the reply handler (on the lane) takes it
  // over by clearing it, the registration gives up the same way, so exactly one of them wins.
  std::atomic<bool> waiting{false};
  std::atomic<bool> stopRequested{false};

  // What Status reads: the connection once made, and the registration's success.
  mutable std::mutex probeMu;
  std::shared_ptr<Socket> probed;
  std::atomic<bool> registered{false};

  asio::awaitable<Started> connectCenter();
  asio::awaitable<std::expected<std::uint32_t, base::Error>> registerCenter(Socket& socket);
  void installHandlers(Socket& socket);
  void stopOnLoop();

  base::Error replyHandleCenter(Message& msg);
  base::Error handleServerNotify(Socket& socket, Message& msg, bool join);
  base::Error handleServerLeaveNotify(Socket& socket, Message& msg);
};

base::Error Link::State::replyHandleCenter(Message& msg) {
  if (waiting.exchange(false)) {
    asio::post(loop, [self = shared_from_this(), m = std::move(msg)]() mutable {
      self->reply = std::move(m);
      self->wake.cancel();
    });
    return {};
  }
  // Nobody waits, and nobody will: the registration is the only taker and it has stopped.
  const MsgHeader* h = msg.GetHeader();
  return base::Error(
      fmt::format("replyHandleCenter recv timeout: {}", HeaderText(h ? *h : MsgHeader{})));
}

base::Error Link::State::handleServerNotify(Socket& socket, Message& msg, bool join) {
  const Bytes* body = msg.GetBody();
  struct Wire {
    std::uint32_t ServerID, ServerType, ServerIP;
    std::uint16_t ServerPort;
    MOXSDK_RECORD_FIELDS(ServerID, ServerType, ServerIP, ServerPort)
  } wire{};
  if (base::Error e = moxsdk::protocol::ToInstance(
          body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>(), wire)) {
    return e;
  }
  const CommonServer server{wire.ServerID, wire.ServerType, wire.ServerIP, wire.ServerPort};
  if (server.ServerID == 0) {
    logger->Errorf("from center server error: &{{{} {} {} {}}}", server.ServerID, server.ServerType,
                   server.ServerIP, server.ServerPort);
    return {};
  }
  if (!serverChangeHandle) {
    return {};
  }
  return join ? serverChangeHandle->OnJoin(&socket, server)
              : serverChangeHandle->OnHandshake(&socket, server);
}

base::Error Link::State::handleServerLeaveNotify(Socket& socket, Message& msg) {
  struct Wire {
    std::uint32_t ServerID, ServerType;
    MOXSDK_RECORD_FIELDS(ServerID, ServerType)
  } wire{};
  const Bytes* body = msg.GetBody();
  if (base::Error e = moxsdk::protocol::ToInstance(
          body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>(), wire)) {
    return e;
  }
  if (!serverChangeHandle) {
    return {};
  }
  return serverChangeHandle->OnLeave(&socket,
                                     MsgCommonServerLeavePlatform{wire.ServerID, wire.ServerType});
}

void Link::State::installHandlers(Socket& socket) {
  std::weak_ptr<State> weak = shared_from_this();
  socket.RegisterHandle(MsgIDRegisterServerReply, [weak](Socket&, Message& m) -> base::Error {
    auto s = weak.lock();
    return s ? s->replyHandleCenter(m) : base::Error();
  });
  socket.RegisterHandle(MsgIDCommonServerHandshakeNotify,
                        [weak](Socket& sock, Message& m) -> base::Error {
                          auto s = weak.lock();
                          return s ? s->handleServerNotify(sock, m, false) : base::Error();
                        });
  socket.RegisterHandle(MsgIDCommonServerJoinPlatform,
                        [weak](Socket& sock, Message& m) -> base::Error {
                          auto s = weak.lock();
                          return s ? s->handleServerNotify(sock, m, true) : base::Error();
                        });
  socket.RegisterHandle(MsgIDCommonServerLeavePlatform,
                        [weak](Socket& sock, Message& m) -> base::Error {
                          auto s = weak.lock();
                          return s ? s->handleServerLeaveNotify(sock, m) : base::Error();
                        });
  socket.OnRecvDone([weak] {
    if (auto s = weak.lock()) {
      s->recvEnded = true;
      s->wake.cancel();
    }
  });
}

asio::awaitable<Started> Link::State::connectCenter() {
  auto self = shared_from_this();
  const Config& c = config;
  const std::string port = std::to_string(c.Port);
  Dialed resolved = co_await DialOnce(loop, c.IP, port, true);
  if (resolved.err) {
    co_return Started{base::Error::Wrap("failed to resolve center address", resolved.err)};
  }
  base::Error last;
  std::shared_ptr<Socket> socket;
  for (std::int64_t attempt = 0; attempt <= c.ConnectRetryCount; ++attempt) {
    Dialed d = co_await DialOnce(loop, c.IP, port, false);
    if (!d.err) {
      auto s = Socket::NewSocket(rt, std::move(*d.conn), "center " + resolved.resolved,
                                 Socket::Options{.logger = logger,
                                                 .now = {},
                                                 .handlers = handlers,
                                                 .maxPendingBytes = DefaultMaxPendingHandleBytes});
      d.err = s->SetConn(c.TCPReadBufSize, c.TCPWriteBufSize);
      if (!d.err) {
        socket = std::move(s);
        break;
      }
    }
    last = d.err;
    if (dialObserver) {
      dialObserver(d.err);
    }
  }
  if (!socket) {
    co_return Started{last};
  }

  installHandlers(*socket);
  centerSocket = socket;
  {
    std::lock_guard lock(probeMu);
    probed = socket;
  }
  if (stopped) {
    socket->Close();
    co_return Started{ErrConnIsClosed};
  }
  socket->Run(false);

  auto id = co_await registerCenter(*socket);
  currentServerID = id ? *id : 0;
  if (!id) {
    // The socket stays open, without a close callback.
    co_return Started{id.error(), true};
  }
  registered = true;
  std::weak_ptr<State> weak = self;
  socket->SetCloseHandle([weak](Socket&, const base::Error&) {
    auto s = weak.lock();
    if (!s || s->stopped) {
      return;
    }
    s->logger->Infof("{} center closed,exit", s->config.Name);
    std::function<void()> closed = std::move(s->onClosed);
    s->onClosed = nullptr;
    if (closed) {
      closed();
    }
  });
  co_return Started{};
}

asio::awaitable<std::expected<std::uint32_t, base::Error>> Link::State::registerCenter(
    Socket& socket) {
  Message msg = NewMessage({MsgIDRegisterServer});
  msg.SetBody(moxsdk::protocol::ToBytes(reg));

  reply.reset();
  waiting = true;
  if (base::Error e = socket.Send(msg)) {
    waiting = false;
    if (socket.RecvDone()) {
      co_return std::unexpected(base::Error("client closed"));
    }
    co_return std::unexpected(e);
  }
  const auto deadline = asio::steady_timer::clock_type::now() + RegisterTimeout;
  for (;;) {
    if (reply) {
      break;
    }
    const bool late = asio::steady_timer::clock_type::now() >= deadline;
    if (recvEnded || late) {
      if (waiting.exchange(false)) {
        co_return std::unexpected(
            base::Error(recvEnded ? "client closed" : "register server timeout"));
      }
      // The reply handler has just taken the reply over: it is on its way here.
    }
    wake.expires_at(recvEnded || late ? asio::steady_timer::time_point::max() : deadline);
    co_await wake.async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      waiting = false;
      co_return std::unexpected(base::Error("register server timeout"));
    }
  }

  const Bytes* body = reply->GetBody();
  const std::span<const std::uint8_t> bytes =
      body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>();
  MsgRegisterServerReply head;
  if (base::Error e = moxsdk::protocol::ToInstance(bytes, head)) {
    co_return std::unexpected(e);
  }
  if (head.Result != RegisterServerOK) {
    co_return std::unexpected(base::Error(fmt::format("register err, result: {}", head.Result)));
  }
  ServerInfo server =
      ReadServerSettings(bytes.subspan(moxsdk::protocol::SizeStruct<MsgRegisterServerReply>()));
  server.ServerName.assign(reg.ServerName.begin(), reg.ServerName.end());
  hostServerInfo.GUID.b = head.GUID;
  hostServerInfo.server = std::move(server);
  co_return hostServerInfo.server.ServerID;
}

void Link::State::stopOnLoop() {
  stopped = true;
  onClosed = nullptr;
  if (centerSocket) {
    centerSocket->Close();
  }
}

Link::Link(base::Runtime& rt, asio::any_io_executor handlers)
    : state_(std::make_shared<State>(rt, std::move(handlers))) {}

Link::~Link() { Stop(); }

void Link::RegisterServerChangeHandle(std::shared_ptr<ServerChangeNotifyHandle> h) {
  state_->serverChangeHandle = std::move(h);
}

void Link::RegisterOnCenterClose(std::function<void(const base::Error&)> f) {
  state_->onCenterClose = std::move(f);
}

void Link::SetOnClosed(std::function<void()> f) { state_->onClosed = std::move(f); }

void Link::SetDialObserver(std::function<void(const base::Error&)> f) {
  state_->dialObserver = std::move(f);
}

void Link::Stop() {
  std::shared_ptr<State> st = state_;
  if (st->stopRequested.exchange(true)) {
    return;
  }
  auto step = [st] { st->stopOnLoop(); };
  if (st->loop.get_executor().running_in_this_thread()) {
    step();
    return;
  }
  if (base::OnEventLoop() || st->loop.stopped()) {
    // Another loop must not wait, and a stopped loop runs nothing: the close is queued there.
    asio::post(st->loop, step);
    return;
  }
  // At most 1 s: the loop runs short steps only. Once it has run this one, the closed callback
  // has either run already or never will.
  (void)base::RunBlocking(
      st->loop.get_executor(),
      [](std::shared_ptr<State> s) -> asio::awaitable<void> {
        s->stopOnLoop();
        co_return;
      }(st),
      kStopBound);
}

LinkStatus Link::Status() const {
  LinkStatus st;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(state_->probeMu);
    socket = state_->probed;
  }
  if (socket) {
    st.up = !socket->IsClosed();
    st.keepAliveRtt = socket->KeepAliveRtt();
    st.keepAlivesAnswered = socket->KeepAlivesAnswered();
  }
  st.registered = state_->registered.load();
  return st;
}

std::uint32_t Link::CurrentServerID() const { return state_->currentServerID; }

HostServerInfo Link::Host() const { return state_->hostServerInfo; }

base::Error Link::Init(const Config& config, const xlog::Logger& logger, std::uint32_t serverType) {
  if (base::Error err = base::RefuseOnLoop()) {
    return err;
  }
  State& st = *state_;
  st.config = config;
  st.logger = &logger;
  st.currentServerType = serverType;
  if (config.ConnectRetryCount < 0) {
    return base::Error(fmt::format(
        "connect_retry_count is {}: it must not be negative, or no connection would be made",
        config.ConnectRetryCount));
  }

  // The registration record, made here so that the loop does not ask the system for its
  // interfaces.
  MsgRegisterServer& reg = st.reg;
  reg = MsgRegisterServer{};
  reg.GUID = GenerateUUID().first.b;
  const U16String name = ToUTF16(config.Name);
  const U16String pass = ToUTF16(config.Password);
  std::copy_n(name.begin(), std::min(name.size(), reg.ServerName.size()), reg.ServerName.begin());
  std::copy_n(pass.begin(), std::min(pass.size(), reg.Password.size()), reg.Password.begin());
  reg.ServerType = serverType;
  reg.IP = 0;
  reg.Version = config.Version;
  if (auto mac = GetLocalMacAddr(); mac) {
    std::copy_n(mac->begin(), std::min<std::size_t>(mac->size(), 6), reg.MacAddress.begin());
  }
  reg.NeedServerInfo = 1;

  auto started = base::RunBlocking(st.loop.get_executor(), st.connectCenter(),
                                   StartBound(config.ConnectRetryCount));
  if (!started) {
    return started.error();
  }
  if (started->registering && st.onCenterClose) {
    st.onCenterClose(started->err);
  }
  return started->err;
}

}  // namespace mox
