#include "tessel/server.hpp"

#include <cxxabi.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "base/asio.hpp"

#include <cctype>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "tessel/errors.hpp"
#include "tessel/logger.hpp"
#include "tessel/plugins.hpp"
#include "tessel/util/bufferpool.hpp"

namespace tessel {

namespace detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    return mangled;
  }
  std::string name(out);
  std::free(out);
  return name;
}

}  // namespace detail

std::string TypeDesc::String() const {
  return std::string(static_cast<std::size_t>(refs), '*') + name;
}

namespace {

bool IsExportedName(std::string_view name) {
  const auto sep = name.rfind("::");
  if (sep != std::string_view::npos) {
    name.remove_prefix(sep + 2);
  }
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    name.remove_prefix(dot + 1);
  }
  return !name.empty() && std::isupper(static_cast<unsigned char>(name.front()));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool isExportedOrBuiltinType(const TypeDesc& type) {
  return type.pkg.empty() || IsExportedName(type.name);
}

std::map<std::string, methodType, std::less<>> suitableMethods(
    const std::vector<MethodDesc>& methods, bool report) {
  std::map<std::string, methodType, std::less<>> accepted;
  auto reject = [report](std::string line) {
    if (report) {
      logger().Log(LogLevel::kError, line);
    }
  };
  for (const MethodDesc& m : methods) {
    if (!IsExportedName(m.name)) {
      continue;
    }
    if (m.in.size() != 4) {
      reject(fmt::format(
          "tessel.suitableMethods: method {} has {} input parameters; needs exactly four",
          Quote(m.name), m.in.size()));
      continue;
    }
    if (!m.in[1].is_context) {
      reject(
          fmt::format("tessel.suitableMethods: method {} must take the call context "
                      "(tessel::Context) as its first parameter, not {}",
                      m.name, Quote(m.in[1].String())));
      continue;
    }
    const TypeDesc& arg = m.in[2];
    if (!isExportedOrBuiltinType(arg)) {
      reject(fmt::format("tessel.suitableMethods: argument type of method {} is not exported: {}",
                         Quote(m.name), Quote(arg.String())));
      continue;
    }
    const TypeDesc& reply = m.in[3];
    if (reply.refs < 1) {
      reject(fmt::format("tessel.suitableMethods: reply type of method {} is not a pointer: {}",
                         Quote(m.name), Quote(reply.String())));
      continue;
    }
    if (!isExportedOrBuiltinType(reply)) {
      reject(fmt::format("tessel.suitableMethods: reply type of method {} is not exported: {}",
                         Quote(m.name), Quote(reply.String())));
      continue;
    }
    if (m.out.size() != 1) {
      reject(fmt::format(
          "tessel.suitableMethods: method {} has {} output parameters; needs exactly one",
          Quote(m.name), m.out.size()));
      continue;
    }
    if (!m.out[0].is_error) {
      reject(fmt::format("tessel.suitableMethods: return type of method {} is {}, must be error",
                         Quote(m.name), Quote(m.out[0].String())));
      continue;
    }
    if (!m.call) {
      // A table entry of the right shape must come with its callable.
      reject(fmt::format("tessel.suitableMethods: method {} has no callable", Quote(m.name)));
      continue;
    }
    accepted.emplace(m.name, methodType{m, arg, reply, reply.is_dummy});
  }
  return accepted;
}

std::expected<ServerPtr, base::Error> NewServer(std::string name,
                                                const std::vector<OptionPtr>& options) {
  Options option = NewOptions(options);
  Protocol* protocol = GetProtocol(option.GetProtocolName());
  const Codec* codec = GetCodec(option.GetCodecName());
  if (protocol == nullptr) {
    return std::unexpected(base::Error("protocol undefined"));
  }
  if (codec == nullptr) {
    return std::unexpected(base::Error("codec undefined"));
  }
  ServerPtr s(new Server(option));
  std::weak_ptr<Server> weak = s;
  auto ts = NewTransportServer(
      name,
      [weak](Context ctx, std::shared_ptr<base::WaitGroup> wg, TransportServer* t,
             std::shared_ptr<Transporter> conn) {
        if (ServerPtr self = weak.lock()) {
          self->serveTransport(std::move(ctx), std::move(wg), t, std::move(conn));
        }
      },
      options);
  if (!ts) {
    return std::unexpected(ts.error());
  }
  s->ts_ = std::move(*ts);
  protocol->SetCodec(codec);
  s->protocol_ = protocol;
  s->codec_ = codec;
  if (option.GetEnableMessagePool()) {
    s->mp_ = getMessagePool(option.GetCodecName());
  } else {
    s->ownedPool_ = newFakedMessagePool(option.GetCodecName());
    s->mp_ = s->ownedPool_.get();
  }
  s->reqHandler_ = [weak](Context ctx, Message& req, Message& resp,
                          const std::shared_ptr<Transporter>& conn) -> HandleResult {
    if (ServerPtr self = weak.lock()) {
      return self->requestHandle(std::move(ctx), req, resp, conn);
    }
    return {true, NewSystemLevelError("server is gone")};
  };
  return s;
}

Server::~Server() = default;

base::Error Server::Register(Receiver receiver, const std::map<std::string, std::string>&) {
  const std::string& name = ts_->GetInfo().Name;
  auto svc = std::make_shared<service>();
  svc->name = name;
  svc->typ = receiver.type;
  svc->rcvr = receiver.rcvr;
  svc->methods = suitableMethods(receiver.methods, true);
  if (svc->methods.empty()) {
    std::string text = "type " + name + " has no exported methods of suitable type";
    if (!suitableMethods(receiver.pointer_methods, false).empty()) {
      text += " (hint: pass a pointer to value of that type)";
    }
    return base::Error(std::move(text));
  }
  std::lock_guard lock(mu_);
  if (serviceMap_.contains(name)) {
    return base::Error("service already defined: " + name);
  }
  serviceMap_.emplace(name, std::move(svc));
  return {};
}

void Server::AddFilter(ServerFilterPtr filter) { ts_->AddFilter(std::move(filter)); }

base::Error Server::Serve(const std::string& network, const std::string& address) {
  std::weak_ptr<Server> weak = weak_from_this();
  reqHandler_ =
      wrapRequestHandler(ts_->Filters(),
                         [weak](Context ctx, Message& req, Message& resp,
                                const std::shared_ptr<Transporter>& conn) -> HandleResult {
                           if (ServerPtr self = weak.lock()) {
                             return self->requestHandle(std::move(ctx), req, resp, conn);
                           }
                           return {true, NewSystemLevelError("server is gone")};
                         });
  return ts_->Serve(network, address);
}

base::Error Server::Close() {
  if (base::Error err = ts_->Close(); err) {
    return err;
  }
  std::lock_guard lock(mu_);
  serviceMap_.clear();
  return {};
}

std::shared_ptr<service> Server::findService(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = serviceMap_.find(name);
  return it == serviceMap_.end() ? nullptr : it->second;
}

// A connection's calls in progress. The connection is closed once its read loop has ended
// and the last of them has written its reply, so a call that was read is answered.
struct Server::connState {
  explicit connState(std::shared_ptr<Transporter> c) : conn(std::move(c)) {}

  void Begin() {
    std::lock_guard lock(mu);
    ++inflight;
  }
  // A call of this connection has finished.
  void Done(Server& server) {
    {
      std::lock_guard lock(mu);
      if (--inflight > 0 || !ended) {
        return;
      }
    }
    server.closeConn(*conn);
  }
  // The read loop has ended.
  void End(Server& server) {
    {
      std::lock_guard lock(mu);
      ended = true;
      if (inflight > 0) {
        return;
      }
    }
    server.closeConn(*conn);
  }

  std::shared_ptr<Transporter> conn;
  std::mutex mu;
  int inflight = 0;
  bool ended = false;
};

void Server::serveTransport(Context ctx, std::shared_ptr<base::WaitGroup> wg, TransportServer*,
                            std::shared_ptr<Transporter> conn) {
  if (auto* async = dynamic_cast<AsyncTransporter*>(conn.get())) {
    asio::co_spawn(async->Executor(),
                   readLoop(shared_from_this(), std::move(ctx), std::move(wg), conn, async),
                   asio::detached);
    return;
  }
  // A transporter that can only block is read right here, on the worker that runs this.
  auto cs = std::make_shared<connState>(conn);
  for (;;) {
    if (ctx.IsCancelled()) {
      break;
    }
    std::unique_ptr<Message> request = mp_->Get();
    if (base::Error err = protocol_->DecodeMessage(*conn, *request); err) {
      mp_->Put(std::move(request));
      readFailed(err, *conn);
      break;
    }
    dispatch(wg, cs, std::move(request));
  }
  cs->End(*this);
}

asio::awaitable<void> Server::readLoop([[maybe_unused]] ServerPtr self, Context ctx,
                                       std::shared_ptr<base::WaitGroup> wg,
                                       std::shared_ptr<Transporter> conn, AsyncTransporter* async) {
  auto cs = std::make_shared<connState>(conn);
  FrameReader reader;
  for (;;) {
    if (ctx.IsCancelled()) {
      break;
    }
    std::unique_ptr<Message> request = mp_->Get();
    base::Error err = co_await reader.ReadFrame(*protocol_, *request, *async);
    if (err) {
      mp_->Put(std::move(request));
      readFailed(err, *conn);
      break;
    }
    dispatch(wg, cs, std::move(request));
  }
  cs->End(*this);
}

void Server::readFailed(const base::Error& err, const Transporter& conn) {
  if (err.IsKind(base::ErrorKind::kEof)) {
    return;
  }
  if (err.Text().find("use of closed network connection") != std::string::npos) {
    logger().Errorf("tessel.Server.serveTransport: connection {} is closed", conn.RemoteAddr());
    return;
  }
  logger().Errorf("tessel.Server.serveTransport: failed to read request: {}", err.Text());
}

void Server::closeConn(Transporter& conn) {
  if (base::Error err = conn.Close(); err) {
    logger().Errorf("tessel.Server.serveTransport: failed to close connection: {}", err.Text());
  }
}

// One call from its dispatch to the end of its reply's write. Its end is the request task's
// last step: the wait group lets go of it, then the request and the response go back to the
// pool.
struct Server::requestState {
  requestState(ServerPtr s, std::shared_ptr<base::WaitGroup> w, std::shared_ptr<connState> c,
               std::unique_ptr<Message> req, std::unique_ptr<Message> resp)
      : server(std::move(s)),
        wg(std::move(w)),
        hold(*wg),
        cs(std::move(c)),
        conn(cs->conn),
        request(std::move(req)),
        response(std::move(resp)) {
    cs->Begin();
  }
  ~requestState() {
    hold.Release();
    server->mp_->Put(std::move(request));
    server->mp_->Put(std::move(response));
    cs->Done(*server);
  }
  requestState(const requestState&) = delete;
  requestState& operator=(const requestState&) = delete;

  ServerPtr server;
  std::shared_ptr<base::WaitGroup> wg;
  base::WaitGroup::Hold hold;
  std::shared_ptr<connState> cs;
  std::shared_ptr<Transporter> conn;
  std::unique_ptr<Message> request;
  std::unique_ptr<Message> response;
};

void Server::dispatch(const std::shared_ptr<base::WaitGroup>& wg,
                      const std::shared_ptr<connState>& cs, std::unique_ptr<Message> request) {
  std::unique_ptr<Message> response = mp_->Clone(*request);
  response->SetType(TypeReply);
  auto state = std::make_shared<requestState>(shared_from_this(), wg, cs, std::move(request),
                                              std::move(response));
  base::Runtime::Get().Work([state = std::move(state)]() mutable {
    state->server->requestTask(state);
    state.reset();
  });
}

void Server::requestTask(const std::shared_ptr<requestState>& state) {
  auto [needSend, err] = reqHandler_(Context(), *state->request, *state->response, state->conn);
  if (err) {
    writeErrorResponse(state->conn, *state->response, err, state);
  } else if (needSend) {
    writeMessage(state->conn, *state->response, state);
  }
}

HandleResult Server::requestHandle(Context ctx, Message& request, Message& response,
                                   const std::shared_ptr<Transporter>&) {
  if (request.GetType() == TypeHeartbeat) {
    response.SetType(TypeHeartbeat);
    return {true, {}};
  }
  std::shared_ptr<service> svc = findService(request.GetService());
  if (!svc) {
    return {true, NewSystemLevelError("can not find service: " + request.GetService())};
  }
  auto it = svc->methods.find(request.GetMethod());
  if (it == svc->methods.end()) {
    return {true, NewSystemLevelError("can not find method: " + request.GetMethod())};
  }
  const methodType& mtype = it->second;
  std::unique_ptr<Value> reply = mtype.method.newReply();
  std::unique_ptr<Value> arg = mtype.method.newArg();
  if (base::Error err = codec_->Decode(request.Data().View(), arg->Codec()); err) {
    return {true, NewSystemLevelError("can not decode request: " + request.GetService() + "." +
                                      request.GetMethod())};
  }
  if (MetaPtr meta = request.GetMetaData(); meta && !meta->empty()) {
    ctx = SetMetaData(ctx, meta);
  }
  base::Error callErr;
  try {
    callErr = mtype.method.call(svc->rcvr.get(), ctx, *arg, *reply);
  } catch (const std::exception& e) {
    // A method that throws fails its call instead of ending the process.
    callErr = base::Error(fmt::format("tessel: method {}.{} threw: {}", request.GetService(),
                                      request.GetMethod(), e.what()));
  } catch (...) {
    callErr = base::Error(
        fmt::format("tessel: method {}.{} threw", request.GetService(), request.GetMethod()));
  }
  if (request.MetaIsExist("tessel_ignore_reply")) {
    return {false, {}};
  }
  if (callErr) {
    return {true, callErr};
  }
  if (!mtype.IsDummyReply) {
    auto body = codec_->Encode(reply->Codec());
    if (!body) {
      return {true, body.error()};
    }
    response.Data().Assign(std::move(*body));
  }
  response.SetStatus(StatusOK);
  return {true, {}};
}

void Server::writeErrorResponse(const std::shared_ptr<Transporter>& conn, Message& response,
                                const base::Error& err, std::shared_ptr<void> keep) {
  if (IsSystemLevelError(err)) {
    logger().Errorf("tessel.Server.writeErrorResponse: server.requestHandle: {}", err.Text());
    response.SetStatus(StatusSystemLevelError);
  } else {
    response.SetStatus(StatusCallError);
  }
  response.SetError(err.Text());
  response.Data().Clear();
  writeMessage(conn, response, std::move(keep));
}

void Server::writeMessage(const std::shared_ptr<Transporter>& conn, Message& message,
                          std::shared_ptr<void>) {
  Bytes buffer = util::bufferpool::Get();
  if (base::Error err = protocol_->EncodeMessage(message, buffer); err) {
    util::bufferpool::Put(std::move(buffer));
    logger().Errorf("tessel.Server.writeMessage: failed to encode message for [{}] {} {}.{}: {}",
                    message.GetSeq(), message.GetType(), message.GetService(), message.GetMethod(),
                    err.Text());
    return;
  }
  auto written = [&message](const base::Error& err) {
    if (err) {
      logger().Errorf("tessel.Server.writeMessage: failed to write data for [{}] {} {}.{}: {}",
                      message.GetSeq(), message.GetType(), message.GetService(),
                      message.GetMethod(), err.Text());
    }
  };
  // One blocking write on the worker: measured faster here than handing the frame to the
  // socket and finishing the call on an I/O thread, which are then the busier ones.
  auto n = conn->Write(buffer);
  util::bufferpool::Put(std::move(buffer));
  written(n ? base::Error() : n.error());
}
}  // namespace tessel
