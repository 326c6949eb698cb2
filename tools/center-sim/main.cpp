// center-sim: a substitute for the platform's center server, for tests and the local stack. It
// accepts the service on one port and a line-based control channel on another; the first line on
// standard output names both ("center-sim port=P control=C"). Every command on the control
// channel gets exactly one line back. Events (what the service sent) go to standard output and
// to the control clients that asked for them with "events on"; commands are described in
// README.md beside this file.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "mox/codec.hpp"
#include "mox/register.hpp"
#include "mox/socket.hpp"
#include "moxsdk/protocol/protocol.hpp"

namespace {

using asio::ip::tcp;
// Makes co_await give back a tuple that starts with the error code instead of throwing, so the
// loops below test ec and decide themselves whether to go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string Hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t c : b) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

// Reads two digits per byte: "0a1f" gives 0x0a, 0x1f. An odd length or a non-hex digit gives
// nullopt, while empty text gives an empty byte string, which callers must tell apart from
// nullopt.
std::optional<mox::Bytes> FromHex(std::string_view s) {
  if (s.size() % 2 != 0) {
    return std::nullopt;
  }
  mox::Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // The pointer check matters for a pair like "4g", where from_chars succeeds after one
    // character.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 2) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// True only if the whole text is one decimal number that fits T, so "12ms", an empty text and
// 70000 for a 16-bit T are refused. After "12ms" v already holds 12, so callers must drop v when
// this returns false.
template <class T>
bool Number(std::string_view s, T& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A handshake (0x7009) or join (0x7006) notification for one server.
mox::Message HandshakeOrJoin(bool join, std::uint32_t id, std::uint32_t type, std::uint32_t ip,
                             std::uint16_t port) {
  struct {
    std::uint32_t a, b, c;
    std::uint16_t d;
    MOXSDK_RECORD_FIELDS(a, b, c, d)
  } rec{id, type, ip, port};
  mox::Message m = mox::NewMessage(
      {join ? mox::MsgIDCommonServerJoinPlatform : mox::MsgIDCommonServerHandshakeNotify});
  m.SetBody(moxsdk::protocol::ToBytes(rec));
  return m;
}

// A leave notification (0x7007) for one server.
mox::Message Leave(std::uint32_t id, std::uint32_t type) {
  struct {
    std::uint32_t a, b;
    MOXSDK_RECORD_FIELDS(a, b)
  } rec{id, type};
  mox::Message m = mox::NewMessage({mox::MsgIDCommonServerLeavePlatform});
  m.SetBody(moxsdk::protocol::ToBytes(rec));
  return m;
}

// How the next registrations are answered.
struct Answer {
  // Copied into the Result field of the reply.
  std::uint8_t result = 0;
  // Used only for the settings block that OnRegister builds itself; it has no effect once settings
  // is set.
  std::uint32_t serverID = 1;
  int delayMs = 0;
  int closeAfterMs = 20;         // reply-close: between the reply and the close
  std::string action = "reply";  // reply | silent | close | reply-close
  // Raw bytes put after the reply in place of the built settings block. An empty value still
  // counts as set and sends no settings at all.
  std::optional<mox::Bytes> settings;
  // Handshakes (server ID, type) sent right after the reply: the servers already present.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> handshakes;
};

class ControlClient : public std::enable_shared_from_this<ControlClient> {
 public:
  explicit ControlClient(tcp::socket s) : s_(std::move(s)) {}
  // Loop only.
  void Write(std::string line) {
    out_.push_back(std::move(line) + "\n");
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(s_.get_executor(), Flush(shared_from_this()), asio::detached);
    }
  }
  tcp::socket& Sock() { return s_; }
  // Whether this client asked for the events (loop only).
  bool WantsEvents() const { return events_; }
  void SetWantsEvents(bool on) { events_ = on; }

 private:
  static asio::awaitable<void> Flush(std::shared_ptr<ControlClient> self) {
    while (!self->out_.empty()) {
      // The line moves into the coroutine frame, which keeps the buffer valid until the write has
      // finished.
      std::string line = std::move(self->out_.front());
      self->out_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->s_, asio::buffer(line), use_tuple);
      (void)n;
      // After a failed write the queued lines are dropped. The client itself leaves clients_ when
      // its read loop in ReadControl ends.
      if (ec) {
        self->out_.clear();
        break;
      }
    }
    // Nothing suspends between the empty check and this reset, so on the loop no line can be
    // queued unnoticed in between.
    self->writing_ = false;
  }

  tcp::socket s_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool events_ = false;
};

class Sim {
 public:
  // Both acceptors are bound and listening when the constructor returns. A bad host or a port in
  // use throws, which main turns into exit status 1.
  Sim(const std::string& host, unsigned short port, unsigned short controlPort,
      std::chrono::milliseconds readTimeout, bool eventsToStdout)
      : rt_({.loops = 1, .workers = 2}),
        loop_(rt_.Loop(0)),
        center_(loop_, tcp::endpoint(asio::ip::make_address(host), port)),
        control_(loop_, tcp::endpoint(asio::ip::make_address(host), controlPort)),
        readTimeout_(readTimeout),
        eventsToStdout_(eventsToStdout) {}

  // Asks the socket rather than the arguments, so port 0 comes back as the port the system chose.
  unsigned short Port() const { return center_.local_endpoint().port(); }
  unsigned short ControlPort() const { return control_.local_endpoint().port(); }

  void Start() {
    asio::co_spawn(loop_, AcceptService(), asio::detached);
    asio::co_spawn(loop_, AcceptControl(), asio::detached);
  }

  // Waits for SIGINT or SIGTERM, then closes everything.
  void Serve() {
    // The signal handler runs on the loop and only releases this thread, which does the shutdown
    // itself.
    std::promise<void> stop;
    asio::signal_set signals(loop_, SIGINT, SIGTERM);
    signals.async_wait([&](const base::error_code&, int) { stop.set_value(); });
    stop.get_future().wait();
    std::promise<void> closed;
    // The acceptors and clients_ belong to the loop, so they are closed there. Closing an acceptor
    // ends its pending accept with operation_aborted, which stops the accept coroutine. Waiting
    // for closed keeps the captured locals alive until the handler has run.
    asio::post(loop_, [&] {
      base::error_code ec;
      center_.close(ec);
      control_.close(ec);
      for (auto& c : clients_) {
        c->Sock().close(ec);
      }
      closed.set_value();
    });
    closed.get_future().wait();
    // Works on a copy of the set because the close handler takes mu_ and erases from services_;
    // holding the lock or iterating the set itself here would clash with that.
    for (auto& s : Services()) {
      s->Close();
    }
    rt_.Stop();
  }

 private:
  // Thread-safe: standard output and the control clients that asked for events.
  void Emit(std::string line) {
    if (eventsToStdout_) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    }
    asio::post(loop_, [this, line = std::move(line)] {
      for (auto& c : clients_) {
        if (c->WantsEvents()) {
          c->Write(line);
        }
      }
    });
  }

  // Returns a snapshot whose shared pointers keep the sockets alive after the lock is released,
  // even if a close handler removes them meanwhile.
  std::vector<std::shared_ptr<mox::Socket>> Services() {
    std::lock_guard lock(mu_);
    return {services_.begin(), services_.end()};
  }

  asio::awaitable<void> AcceptService() {
    for (;;) {
      // The new socket is bound to the loop that rt_ hands out, while the acceptor itself stays on
      // loop_.
      auto [ec, sock] = co_await center_.async_accept(rt_.NextLoop(), use_tuple);
      // Only a closed acceptor ends the loop; another accept error must not stop later services
      // from connecting.
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        continue;
      }
      base::error_code rec;
      const auto ep = sock.remote_endpoint(rec);
      const std::string remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
      auto s = mox::Socket::NewSocket(rt_, std::move(sock), "service " + remote);
      s->SetHeartbeatInterval(readTimeout_);
      s->RegisterHandle(mox::MsgIDRegisterServer,
                        [this](mox::Socket& so, mox::Message& m) { return OnRegister(so, m); });
      s->RegisterHandle(mox::MsgIDKeepAlive, [this](mox::Socket& so, mox::Message& m) {
        const mox::Bytes& b = m.Body();
        // Reads four bytes, lowest first: 10 27 00 00 gives 0x2710, which is 10000. A body too
        // short for the field gives 0, so the event below can be reported even for a malformed
        // keep-alive.
        auto u32 = [&](std::size_t at) -> std::uint32_t {
          if (b.size() < at + 4) {
            return 0;
          }
          return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                 (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                 (static_cast<std::uint32_t>(b[at + 3]) << 24);
        };
        Emit(fmt::format("event keepalive len={} flag={} size={} ts={} delay={}",
                         m.GetHeader()->Len, m.GetHeader()->Flag, b.size(), u32(0), u32(4)));
        if (b.size() < 4) {
          return base::Error("keep-alive body shorter than 4 bytes");
        }
        // The answer is the received message with its body cut to the first four bytes.
        m.Body().resize(4);
        m.UnFilled();
        return so.Send(m);
      });
      // The handler finds its entry through so. Capturing s instead would make the socket own
      // itself and never be freed.
      s->SetCloseHandle([this, remote](mox::Socket& so, const base::Error&) {
        {
          std::lock_guard lock(mu_);
          services_.erase(so.shared_from_this());
        }
        Emit("event closed " + remote);
      });
      {
        // Must come before Run: a connection that closed at once would otherwise be erased before
        // it was inserted, leaving a dead entry. Emitting "connected" before Run likewise puts it
        // ahead of the events of this connection's messages.
        std::lock_guard lock(mu_);
        services_.insert(s);
      }
      Emit("event connected " + remote);
      s->Run(true);
    }
  }

  // Reports the registration first, whatever the answer will be, then acts on a copy of answer_:
  // stay silent, close, or reply with settings and handshakes. A body that cannot be decoded is
  // reported as register-bad and its error returned.
  base::Error OnRegister(mox::Socket& so, mox::Message& m) {
    mox::MsgRegisterServer reg;
    const mox::Bytes& b = m.Body();
    if (base::Error e = moxsdk::protocol::ToInstance(b, reg)) {
      Emit(fmt::format("event register-bad size={}", b.size()));
      return e;
    }
    // Takes the units up to the first zero, or the whole array when there is none: 'a', 'b', 0,
    // 'c' reads as "ab".
    auto text = [](const auto& units) {
      mox::U16String u;
      for (std::uint16_t c : units) {
        if (c == 0) {
          break;
        }
        u.push_back(c);
      }
      return mox::FromUTF16(u);
    };
    // Shows every unit of the array, including what follows the zero that ends text, low byte
    // first: 0x0041 becomes "4100". Tests can so check the padding as well.
    auto unitsHex = [](const auto& units) {
      mox::Bytes raw;
      for (std::uint16_t c : units) {
        raw.push_back(static_cast<std::uint8_t>(c));
        raw.push_back(static_cast<std::uint8_t>(c >> 8));
      }
      return Hex(raw);
    };
    const mox::MsgHeader& h = *m.GetHeader();
    Emit(fmt::format(
        "event register size={} len={} flag={} offset={} guid={} name={} password={} type={} ip={} "
        "version={} mac={} need={} name_units={} password_units={}",
        b.size(), h.Len, h.Flag, h.Offset, Hex(reg.GUID), text(reg.ServerName), text(reg.Password),
        reg.ServerType, reg.IP, reg.Version, Hex(reg.MacAddress), reg.NeedServerInfo,
        unitsHex(reg.ServerName), unitsHex(reg.Password)));
    // Copied so that the lock is not held during the sleeps and sends below. A register command
    // that arrives meanwhile affects the next registration, not this one.
    Answer a;
    {
      std::lock_guard lock(mu_);
      a = answer_;
    }
    // The connection stays open without a reply, which lets a test exercise the service's own time
    // limit.
    if (a.action == "silent") {
      return {};
    }
    if (a.action == "close") {
      so.Close();
      return {};
    }
    // Blocks the thread that runs this handler; zero or a negative delay means none.
    if (a.delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    }
    mox::MsgRegisterServerReply reply;
    // The reply carries the GUID of the request.
    reply.GUID = reg.GUID;
    reply.Result = a.result;
    mox::Bytes body = moxsdk::protocol::ToBytes(reply);
    mox::Bytes settings;
    if (a.settings) {
      settings = *a.settings;
    } else {
      mox::ServerInfo info;
      info.ServerID = a.serverID;
      info.CenterServerPass = mox::ToUTF16("center");
      info.DBServerIP = mox::ToUTF16("127.0.0.1");
      info.KeepPingTimeOut = 30;
      info.MaxClient = 100;
      settings = mox::WriteServerSettings(info);
    }
    body.insert(body.end(), settings.begin(), settings.end());
    mox::Message out = mox::NewMessage({mox::MsgIDRegisterServerReply});
    out.SetBody(std::move(body));
    if (base::Error e = so.Send(out)) {
      return e;
    }
    // Sent in list order after the reply, with IP and port 0.
    for (const auto& [id, type] : a.handshakes) {
      mox::Message note = HandshakeOrJoin(false, id, type, 0, 0);
      if (base::Error e = so.Send(note)) {
        return e;
      }
    }
    if (a.action == "reply-close") {
      // The reply must leave before the close, which drops what is still queued.
      std::this_thread::sleep_for(std::chrono::milliseconds(a.closeAfterMs));
      so.Close();
    }
    return {};
  }

  asio::awaitable<void> AcceptControl() {
    for (;;) {
      auto [ec, sock] = co_await control_.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        continue;
      }
      // Accepted without another executor, so the client runs on loop_, and clients_ can be
      // changed here without a lock.
      auto c = std::make_shared<ControlClient>(std::move(sock));
      clients_.push_back(c);
      asio::co_spawn(loop_, ReadControl(c), asio::detached);
    }
  }

  asio::awaitable<void> ReadControl(std::shared_ptr<ControlClient> c) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(c->Sock(), buf, '\n', use_tuple);
      if (ec) {
        break;
      }
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
      buf.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
      if (!line.empty()) {
        c->Write(Execute(line, *c));
      }
    }
    std::erase(clients_, c);
  }

  // Sends msg (with the options of a command) to every connected service.
  std::string SendAll(mox::Message msg, const std::map<std::string, std::string>& opts) {
    // Only the presence of the key counts, so "mask=0" sets the flag too.
    if (opts.contains("mask")) {
      msg.GetHeader()->Flag |= mox::MsgHeaderFlagMask;
    }
    if (opts.contains("mix")) {
      msg.GetHeader()->Flag |= mox::MsgHeaderFlagEncode;
    }
    if (opts.contains("route")) {
      mox::MsgBaseRoute r;
      // Made once per command, so every service receives the same route GUID.
      r.GUID = mox::GenerateUUID().first.b;
      r.FromServer = 2;
      msg.SetRoute(r);
    }
    // Zero, the default, sends the message through Encode; a larger value is handed to
    // EncodePieces as the piece size.
    std::size_t piece = 0;
    if (auto it = opts.find("split"); it != opts.end() && !Number(it->second, piece)) {
      return "err bad split";
    }
    const mox::Bytes body = msg.Body();
    int sent = 0;
    for (auto& s : Services()) {
      mox::Message copy = msg;
      copy.SetBody(body);
      mox::Bytes frames;
      if (piece > 0) {
        mox::EncodePieces(copy, frames, piece);
      } else {
        mox::Encode(copy, frames);
      }
      // SendRaw gives a true value on failure, so only services that took the bytes are counted.
      if (!s->SendRaw(std::move(frames))) {
        ++sent;
      }
    }
    return sent > 0 ? fmt::format("ok sent={}", sent) : "err no service connected";
  }

  // One command of client `c`: its one line of answer. Loop only.
  std::string Execute(const std::string& line, ControlClient& c) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::map<std::string, std::string> opts;
    for (std::string w; in >> w;) {
      if (auto eq = w.find('='); eq != std::string::npos) {
        opts[w.substr(0, eq)] = w.substr(eq + 1);
      } else if (w == "mask" || w == "mix" || w == "route") {
        opts[w] = "";
      } else {
        words.push_back(w);
      }
    }
    if (words.empty()) {
      return "err empty command";
    }
    const std::string& cmd = words[0];
    auto num = [&](std::size_t i, auto& v) { return i < words.size() && Number(words[i], v); };
    if (cmd == "events") {
      // Only this client's: the answer is written before any event it asked for.
      if (words.size() > 2 || (words.size() == 2 && words[1] != "on" && words[1] != "off")) {
        return "err usage: events [on|off]";
      }
      c.SetWantsEvents(words.size() == 1 || words[1] == "on");
      return c.WantsEvents() ? "ok events=on" : "ok events=off";
    }
    if (cmd == "register") {
      std::lock_guard lock(mu_);
      Answer a = answer_;
      if (auto it = opts.find("result"); it != opts.end()) {
        unsigned r = 0;
        if (!Number(it->second, r) || r > 255) {
          return "err bad result";
        }
        a.result = static_cast<std::uint8_t>(r);
      }
      if (auto it = opts.find("serverid"); it != opts.end() && !Number(it->second, a.serverID)) {
        return "err bad serverid";
      }
      if (auto it = opts.find("delay"); it != opts.end() && !Number(it->second, a.delayMs)) {
        return "err bad delay";
      }
      if (auto it = opts.find("close-after");
          it != opts.end() && !Number(it->second, a.closeAfterMs)) {
        return "err bad close-after";
      }
      if (auto it = opts.find("action"); it != opts.end()) {
        if (it->second != "reply" && it->second != "silent" && it->second != "close" &&
            it->second != "reply-close") {
          return "err bad action";
        }
        a.action = it->second;
      }
      if (auto it = opts.find("settings"); it != opts.end()) {
        a.settings = FromHex(it->second);
        if (!a.settings) {
          return "err bad settings";
        }
      }
      if (auto it = opts.find("handshake"); it != opts.end()) {
        // ID:TYPE[,ID:TYPE...]
        std::string_view list = it->second;
        while (!list.empty()) {
          const auto comma = list.find(',');
          const std::string_view item = list.substr(0, comma);
          list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
          const auto colon = item.find(':');
          std::pair<std::uint32_t, std::uint32_t> h;
          if (colon == std::string_view::npos || !Number(item.substr(0, colon), h.first) ||
              !Number(item.substr(colon + 1), h.second)) {
            return "err bad handshake";
          }
          a.handshakes.push_back(h);
        }
      }
      answer_ = a;
      return "ok";
    }
    if (cmd == "handshake" || cmd == "join") {
      std::uint32_t id = 0, type = 0, ip = 0;
      std::uint16_t port = 0;
      if (!num(1, id) || !num(2, type) || (words.size() > 3 && !num(3, ip)) ||
          (words.size() > 4 && !num(4, port))) {
        return "err usage: " + cmd + " ID TYPE [IP] [PORT] [mask] [mix] [route] [split=N]";
      }
      return SendAll(HandshakeOrJoin(cmd == "join", id, type, ip, port), opts);
    }
    if (cmd == "leave") {
      std::uint32_t id = 0, type = 0;
      if (!num(1, id) || !num(2, type)) {
        return "err usage: leave ID TYPE [mask] [mix] [route] [split=N]";
      }
      return SendAll(Leave(id, type), opts);
    }
    if (cmd == "burst") {
      // COUNT notifications of one server in one write: join, leave, join, ... (an odd COUNT
      // ends with a join, an even one with a leave).
      std::uint32_t id = 0, type = 0, count = 0;
      if (!num(1, id) || !num(2, type) || !num(3, count) || count == 0 || count > 100000) {
        return "err usage: burst ID TYPE COUNT (1..100000)";
      }
      mox::Bytes frames;
      for (std::uint32_t i = 0; i < count; ++i) {
        mox::Message m = i % 2 == 0 ? HandshakeOrJoin(true, id, type, 0, 0) : Leave(id, type);
        mox::Encode(m, frames);
      }
      int sent = 0;
      for (auto& s : Services()) {
        sent += s->SendRaw(frames) ? 0 : 1;
      }
      return sent > 0 ? fmt::format("ok sent={} count={}", sent, count)
                      : "err no service connected";
    }
    if (cmd == "send") {
      std::uint16_t id = 0;
      auto body = words.size() > 2 ? FromHex(words[2]) : std::optional<mox::Bytes>(mox::Bytes{});
      if (!num(1, id) || !body) {
        return "err usage: send ID [HEXBODY] [mask] [mix] [route] [split=N]";
      }
      mox::Message m = mox::NewMessage({id});
      m.SetBody(std::move(*body));
      return SendAll(std::move(m), opts);
    }
    if (cmd == "raw") {
      auto bytes = words.size() > 1 ? FromHex(words[1]) : std::nullopt;
      if (!bytes) {
        return "err usage: raw HEX";
      }
      int sent = 0;
      for (auto& s : Services()) {
        sent += s->SendRaw(*bytes) ? 0 : 1;
      }
      return sent > 0 ? fmt::format("ok sent={}", sent) : "err no service connected";
    }
    if (cmd == "close") {
      auto all = Services();
      for (auto& s : all) {
        s->Close();
      }
      return fmt::format("ok closed={}", all.size());
    }
    if (cmd == "connections") {
      return fmt::format("ok connections={}", Services().size());
    }
    return "err unknown command " + cmd;
  }

  // Member order matters: loop_ refers into rt_ and the acceptors use loop_, so rt_ must be built
  // first and destroyed last.
  base::Runtime rt_;
  asio::io_context& loop_;
  tcp::acceptor center_;
  tcp::acceptor control_;
  std::chrono::milliseconds readTimeout_;
  bool eventsToStdout_;
  std::vector<std::shared_ptr<ControlClient>> clients_;  // loop only
  // Guards services_ and answer_.
  std::mutex mu_;
  std::set<std::shared_ptr<mox::Socket>> services_;
  Answer answer_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned short controlPort = 0;
  std::string portsFile;
  long readTimeoutMs = 60000;
  int eventsToStdout = 1;
  CLI::App flags(
      "A substitute for the platform's center server: accepts the service on one port and a "
      "line-based control channel on another (commands in tools/center-sim/README.md).",
      "center-sim");
  // A flag given twice takes its last value: the test driver puts its own before the test's.
  flags.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  flags.add_option("--host", host, "address both ports listen on")->capture_default_str();
  flags.add_option("--port", port, "the service's port; 0: a free one")->capture_default_str();
  flags.add_option("--control-port", controlPort, "the control channel's port; 0: a free one")
      ->capture_default_str();
  flags.add_option("--ports-file", portsFile, "also write the first line of output here");
  flags
      .add_option("--read-timeout-ms", readTimeoutMs,
                  "a service silent this long is dropped (milliseconds)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  flags.add_option("--events-stdout", eventsToStdout, "1: events also on standard output")
      ->capture_default_str()
      ->check(CLI::Range(0, 1));
  try {
    flags.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help: the text on standard output, status 0; a bad flag: the reason on standard error,
    // status 2.
    return flags.exit(e) == 0 ? 0 : 2;
  }
  try {
    Sim sim(host, port, controlPort, std::chrono::milliseconds(readTimeoutMs), eventsToStdout != 0);
    const std::string first =
        fmt::format("center-sim port={} control={}", sim.Port(), sim.ControlPort());
    if (!portsFile.empty()) {
      std::ofstream(portsFile) << first << "\n";
    }
    std::fprintf(stdout, "%s\n", first.c_str());
    std::fflush(stdout);
    sim.Start();
    sim.Serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "center-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
