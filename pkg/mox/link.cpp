/*
 * Start-up code blocks the calling thread here while the network work runs as coroutines on an
 * event loop. Init copies its inputs into State, then connectCenter resolves and dials the center,
 * installs the message handlers and starts the socket, and registerCenter sends the registration
 * and sleeps on a condition variable. The reply handler or the end of receiving wakes it. State is
 * shared between the Link and the socket's callbacks, and its mutex guards the fields that change
 * while the connection lives. The callbacks and the configuration are set without that lock,
 * SetOnClosed excepted, so they must be in place before Init starts the socket.
 */
#include "pkg/mox/link.hpp"
#include "base/resolve.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "moxsdk/protocol/protocol.hpp"

namespace mox {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::expected<std::vector<std::uint8_t>, base::Error> GetLocalMacAddr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(
        base::Error(fmt::format("route ip+net: netlinkrib: {}", std::strerror(errno))));
  }
  // The first AF_PACKET entry engages this and ends the loop. Clearing the vector leaves the
  // optional engaged, so an all-zero address comes back as an empty vector and the next interface
  // is not tried.
  std::optional<std::vector<std::uint8_t>> first;
  for (ifaddrs* a = list; a != nullptr && !first; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_addr holds 8 bytes, so the length the system reports is capped there to keep the read
      // inside the array.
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

// Owned by the Link through a shared_ptr, while the socket callbacks keep weak_ptrs and do nothing
// once it is gone.
struct Link::State {
  Config config;
  const xlog::Logger* logger = &xlog::logger;
  std::uint32_t currentServerType = 0;

  std::shared_ptr<ServerChangeNotifyHandle> serverChangeHandle;
  std::function<void(const base::Error&)> onCenterClose;
  std::function<void(const base::Error&)> dialObserver;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::uint32_t currentServerID = 0;
  std::shared_ptr<Socket> centerSocket;
  HostServerInfo hostServerInfo = NewHostServerInfo();
  // centerPending: the registration waits for one reply while `waiting`.
  bool waiting = false;
  // Holds at most one reply per wait: replyHandleCenter fills it and registerCenter moves it out.
  std::optional<Message> reply;
  bool recvEnded = false;
  bool stopped = false;
  std::function<void()> onClosed;

  base::Error replyHandleCenter(Message& msg);
  base::Error handleServerNotify(Socket& socket, Message& msg, bool join);
  base::Error handleServerLeaveNotify(Socket& socket, Message& msg);
};

// Hands the reply to the thread asleep in registerCenter by moving the message into `reply`. A
// second reply, or one that comes after the wait ended, is answered with an error that carries its
// header text.
base::Error Link::State::replyHandleCenter(Message& msg) {
  {
    std::lock_guard lock(mu);
    if (waiting && !reply) {
      reply = std::move(msg);
      cv.notify_all();
      return {};
    }
  }
  // Nobody waits, and nobody will: the registration is the only taker and it has stopped.
  const MsgHeader* h = msg.GetHeader();
  return base::Error(
      fmt::format("replyHandleCenter recv timeout: {}", HeaderText(h ? *h : MsgHeader{})));
}

// Decodes the server record and passes it to OnJoin or OnHandshake, as `join` says. An absent body
// is decoded as an empty span, and a decoding error goes back to the socket.
base::Error Link::State::handleServerNotify(Socket& socket, Message& msg, bool join) {
  CommonServer server;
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
  server = CommonServer{wire.ServerID, wire.ServerType, wire.ServerIP, wire.ServerPort};
  // A zero id names no server, so the record is logged and dropped, and the empty error returned
  // does not report a failure to the socket.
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

// Works like handleServerNotify but on a shorter record with only the id and type, and without a
// check for a zero id.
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

Link::Link(base::Runtime& rt, base::SerialQueue::Post handlers)
    : rt_(rt), handlers_(std::move(handlers)), state_(std::make_shared<State>()) {}

Link::~Link() { Stop(); }

// Stored without the lock and later read by the notification handlers, so it has to be set before
// Init.
void Link::RegisterServerChangeHandle(std::shared_ptr<ServerChangeNotifyHandle> h) {
  state_->serverChangeHandle = std::move(h);
}

void Link::RegisterOnCenterClose(std::function<void(const base::Error&)> f) {
  state_->onCenterClose = std::move(f);
}

void Link::SetOnClosed(std::function<void()> f) {
  std::lock_guard lock(state_->mu);
  state_->onClosed = std::move(f);
}

void Link::SetDialObserver(std::function<void(const base::Error&)> f) {
  state_->dialObserver = std::move(f);
}

// Sets `stopped` and drops the closed callback before closing, so that the close handle returns
// without logging or calling anyone. The socket is copied out and closed after the lock is
// released, because that handle takes the same mutex.
void Link::Stop() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->onClosed = nullptr;
    s = state_->centerSocket;
  }
  if (s) {
    s->Close();
  }
}

std::uint32_t Link::CurrentServerID() const {
  std::lock_guard lock(state_->mu);
  return state_->currentServerID;
}

HostServerInfo Link::Host() const {
  std::lock_guard lock(state_->mu);
  return state_->hostServerInfo;
}

std::shared_ptr<Socket> Link::CenterSocket() const {
  std::lock_guard lock(state_->mu);
  return state_->centerSocket;
}

base::Error Link::Init(const Config& config, const xlog::Logger& logger, std::uint32_t serverType) {
  state_->config = config;
  // Only the address is kept, so the logger must outlive the link and its callbacks.
  state_->logger = &logger;
  state_->currentServerType = serverType;
  return connectCenter();
}

namespace {

// Result of one attempt: `err` is set on failure, and `conn` is filled only by a successful dial,
// not by a resolve-only run.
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
  // Whichever operation finishes first cancels the other. Because as_tuple returns errors as
  // values, a refused connection also counts as finished and ends the race at once instead of
  // waiting out the 5-second timer. Index 1 therefore means the timer won, and index 0 means the
  // connect ended, with `cec` telling how.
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

// Starts the coroutine on `loop` and blocks until its result arrives through the promise. The loop
// has to be run by another thread, or the wait would never end. An exception from the coroutine is
// turned into `err`.
Dialed RunOn(asio::io_context& loop, const std::string& host, const std::string& port,
             bool resolveOnly) {
  std::promise<Dialed> done;
  auto fut = done.get_future();
  asio::co_spawn(loop, DialOnce(loop, host, port, resolveOnly),
                 [&done](std::exception_ptr ep, Dialed d) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       d.err = base::Error(e.what());
                     }
                   }
                   done.set_value(std::move(d));
                 });
  return fut.get();
}

}  // namespace

base::Error Link::connectCenter() {
  State& st = *state_;
  const Config& c = st.config;
  // RunOn and the wait for the reply block this thread, and a loop thread blocked here could not
  // run the work it waits for.
  if (rt_.OnLoop()) {
    return base::Error("the center link cannot start on an event loop");
  }
  // With a negative count the loop below would not run at all, and the still empty `last` would be
  // returned as success.
  if (c.ConnectRetryCount < 0) {
    return base::Error(fmt::format(
        "connect_retry_count is {}: it must not be negative, or no connection would be made",
        c.ConnectRetryCount));
  }
  const std::string port = std::to_string(c.Port);
  asio::io_context& loop = rt_.NextLoop();
  // This lookup gives the socket its name and fails early, without retries. Each dial below looks
  // the host up again.
  Dialed resolved = RunOn(loop, c.IP, port, true);
  if (resolved.err) {
    return base::Error::Wrap("failed to resolve center address", resolved.err);
  }
  base::Error last;
  std::shared_ptr<Socket> socket;
  // The count is of retries, so 2 allows three dials (attempts 0, 1 and 2), with no pause between
  // them. A failure to set the buffer sizes uses up an attempt just as a failed dial does.
  for (std::int64_t attempt = 0; attempt <= c.ConnectRetryCount; ++attempt) {
    Dialed d = RunOn(loop, c.IP, port, false);
    if (!d.err) {
      auto s = Socket::NewSocket(rt_, std::move(*d.conn), "center " + resolved.resolved,
                                 Socket::Options{.logger = st.logger,
                                                 .now = {},
                                                 .handlers = handlers_,
                                                 .maxPendingBytes = DefaultMaxPendingHandleBytes});
      d.err = s->SetConn(c.TCPReadBufSize, c.TCPWriteBufSize);
      if (!d.err) {
        socket = std::move(s);
        break;
      }
    }
    last = d.err;
    if (st.dialObserver) {
      st.dialObserver(d.err);
    }
  }
  if (!socket) {
    return last;
  }

  // State holds the socket in centerSocket, so a strong capture in the socket's callbacks would
  // form a cycle and neither would be freed. All handlers are registered before Run, so the first
  // message already finds them.
  std::weak_ptr<State> weak = state_;
  socket->RegisterHandle(MsgIDRegisterServerReply, [weak](Socket&, Message& m) -> base::Error {
    auto s = weak.lock();
    return s ? s->replyHandleCenter(m) : base::Error();
  });
  socket->RegisterHandle(MsgIDCommonServerHandshakeNotify,
                         [weak](Socket& sock, Message& m) -> base::Error {
                           auto s = weak.lock();
                           return s ? s->handleServerNotify(sock, m, false) : base::Error();
                         });
  socket->RegisterHandle(MsgIDCommonServerJoinPlatform,
                         [weak](Socket& sock, Message& m) -> base::Error {
                           auto s = weak.lock();
                           return s ? s->handleServerNotify(sock, m, true) : base::Error();
                         });
  socket->RegisterHandle(MsgIDCommonServerLeavePlatform,
                         [weak](Socket& sock, Message& m) -> base::Error {
                           auto s = weak.lock();
                           return s ? s->handleServerLeaveNotify(sock, m) : base::Error();
                         });
  // Wakes registerCenter when the connection ends before the reply, so that it need not wait for
  // the time-out.
  socket->OnRecvDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->recvEnded = true;
      s->cv.notify_all();
    }
  });
  {
    // Storing the socket and checking `stopped` under one lock closes the gap with Stop: either
    // Stop finds the socket and closes it, or it ran earlier and the flag is seen here.
    std::lock_guard lock(st.mu);
    st.centerSocket = socket;
    if (st.stopped) {
      socket->Close();
      return ErrConnIsClosed;
    }
  }
  socket->Run(false);

  auto id = registerCenter();
  {
    std::lock_guard lock(st.mu);
    st.currentServerID = id ? *id : 0;
  }
  if (id) {
    // Installed only after a successful registration, so a refused one is reported through
    // onCenterClose and not through the closed callback.
    socket->SetCloseHandle([weak](Socket&, const base::Error&) {
      auto s = weak.lock();
      if (!s) {
        return;
      }
      std::function<void()> closed;
      {
        std::lock_guard lock(s->mu);
        if (s->stopped) {
          return;
        }
        // Copied under the lock but called after it is released, so the callback may use accessors
        // such as CurrentServerID that lock the same mutex.
        closed = s->onClosed;
      }
      s->logger->Infof("{} center closed,exit", s->config.Name);
      if (closed) {
        closed();
      }
    });
    return {};
  }
  if (st.onCenterClose) {
    st.onCenterClose(id.error());
  }
  return id.error();
}

// Sends the registration record, waits up to RegisterTimeout for the reply, and stores the
// settings that follow the reply's head. Returns the server id found in those settings.
std::expected<std::uint32_t, base::Error> Link::registerCenter() {
  State& st = *state_;
  MsgRegisterServer reg;
  reg.GUID = GenerateUUID().first.b;
  const U16String name = ToUTF16(st.config.Name);
  const U16String pass = ToUTF16(st.config.Password);
  // The wire fields have fixed sizes: a 45-unit name is cut to 40 units, and a shorter one keeps
  // zeros behind it. The password field holds 20 units.
  std::copy_n(name.begin(), std::min(name.size(), reg.ServerName.size()), reg.ServerName.begin());
  std::copy_n(pass.begin(), std::min(pass.size(), reg.Password.size()), reg.Password.begin());
  reg.ServerType = st.currentServerType;
  reg.IP = 0;
  reg.Version = st.config.Version;
  // A missing hardware address does not stop the registration; the field then stays zero.
  if (auto mac = GetLocalMacAddr(); mac) {
    std::copy_n(mac->begin(), std::min<std::size_t>(mac->size(), 6), reg.MacAddress.begin());
  }
  reg.NeedServerInfo = 1;

  Message msg = NewMessage({MsgIDRegisterServer});
  msg.SetBody(moxsdk::protocol::ToBytes(reg));

  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(st.mu);
    // Must be set before Send, since the reply can arrive on a worker thread before Send returns,
    // and replyHandleCenter refuses it when nobody waits.
    st.waiting = true;
    st.reply.reset();
    socket = st.centerSocket;
  }
  auto stopWaiting = [&st] {
    std::lock_guard lock(st.mu);
    st.waiting = false;
  };
  if (base::Error e = socket->Send(msg)) {
    stopWaiting();
    if (socket->RecvDone()) {
      return std::unexpected(base::Error("client closed"));
    }
    return std::unexpected(e);
  }

  std::optional<Message> reply;
  {
    std::unique_lock lock(st.mu);
    // wait_for returns the predicate's value, so false means time-out. The reply is tested first,
    // so one that arrived just before the connection ended still counts.
    const bool woke = st.cv.wait_for(lock, RegisterTimeout,
                                     [&st] { return st.reply.has_value() || st.recvEnded; });
    st.waiting = false;
    if (st.reply) {
      reply = std::move(st.reply);
      st.reply.reset();
    } else if (woke) {
      return std::unexpected(base::Error("client closed"));
    } else {
      return std::unexpected(base::Error("register server timeout"));
    }
  }

  const Bytes* body = reply->GetBody();
  const std::span<const std::uint8_t> bytes =
      body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>();
  MsgRegisterServerReply head;
  if (base::Error e = moxsdk::protocol::ToInstance(bytes, head)) {
    return std::unexpected(e);
  }
  if (head.Result != RegisterServerOK) {
    return std::unexpected(base::Error(fmt::format("register err, result: {}", head.Result)));
  }
  // The settings start at byte 17, after 16 bytes of GUID and 1 of Result.
  ServerInfo server =
      ReadServerSettings(bytes.subspan(moxsdk::protocol::SizeStruct<MsgRegisterServerReply>()));
  // The settings carry no server name, so the one sent is kept, with all 40 units including the
  // trailing zeros.
  server.ServerName.assign(reg.ServerName.begin(), reg.ServerName.end());
  std::lock_guard lock(st.mu);
  st.hostServerInfo.GUID.b = head.GUID;
  st.hostServerInfo.server = std::move(server);
  return st.hostServerInfo.server.ServerID;
}

}  // namespace mox
