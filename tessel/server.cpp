#include "tessel/server.hpp"

#include <cxxabi.h>
#include <boost/asio/post.hpp>
#include "base/asio.hpp"
#include "base/log_value.hpp"

#include <cctype>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "tessel/errors.hpp"
#include "tessel/logger.hpp"
#include "tessel/plugins.hpp"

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
             std::shared_ptr<Connection> conn) {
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
    s->mp_ = std::shared_ptr<MessagePool>(std::shared_ptr<void>(),
                                          getMessagePool(option.GetCodecName()));
  } else {
    s->mp_ = newFakedMessagePool(option.GetCodecName());
  }
  s->reqHandler_ = [weak](Context ctx, Message& req, Message& resp,
                          const std::shared_ptr<Connection>& conn) -> HandleResult {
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
  if (serviceMap_.load() != nullptr) {
    return base::Error("service already defined: " + name);
  }
  services_.push_back(svc);
  serviceMap_.store(svc.get(), std::memory_order_release);
  return {};
}

void Server::AddFilter(ServerFilterPtr filter) { ts_->AddFilter(std::move(filter)); }

void Server::wrapHandler() {
  std::weak_ptr<Server> weak = weak_from_this();
  reqHandler_ = wrapRequestHandler(ts_->Filters(),
                                   [weak](Context ctx, Message& req, Message& resp,
                                          const std::shared_ptr<Connection>& conn) -> HandleResult {
                                     if (ServerPtr self = weak.lock()) {
                                       return self->requestHandle(std::move(ctx), req, resp, conn);
                                     }
                                     return {true, NewSystemLevelError("server is gone")};
                                   });
}

base::Error Server::Start(const std::string& network, const std::string& address) {
  wrapHandler();
  return ts_->Start(network, address);
}

void Server::Stop() { ts_->Stop(); }

base::Error Server::Join() {
  if (base::Error err = ts_->Join(); err) {
    return err;
  }
  std::lock_guard lock(mu_);
  serviceMap_.store(nullptr, std::memory_order_release);
  return {};
}

base::Error Server::Serve(const std::string& network, const std::string& address) {
  wrapHandler();
  return ts_->Serve(network, address);
}

base::Error Server::Close() {
  if (base::Error err = ts_->Close(); err) {
    return err;
  }
  std::lock_guard lock(mu_);
  serviceMap_.store(nullptr, std::memory_order_release);
  return {};
}

const service* Server::findService(std::string_view name) const {
  const service* svc = serviceMap_.load(std::memory_order_acquire);
  return svc != nullptr && svc->name == name ? svc : nullptr;
}

void Server::serveTransport(Context, std::shared_ptr<base::WaitGroup> wg, TransportServer*,
                            std::shared_ptr<Connection> conn) {
  std::weak_ptr<Server> weak = weak_from_this();
  conn->Start(*protocol_, mp_,
              [weak, wg = std::move(wg)](const std::shared_ptr<Connection>& c,
                                         std::unique_ptr<Message> request) {
                if (ServerPtr self = weak.lock()) {
                  self->dispatch(c, wg, std::move(request));
                }
              });
}

const MethodDesc* Server::mayBlock(const Message& request) const {
  if (request.GetType() == TypeHeartbeat) {
    return nullptr;
  }
  const service* svc = findService(request.GetService());
  if (svc == nullptr) {
    return nullptr;
  }
  auto it = svc->methods.find(request.GetMethod());
  return it != svc->methods.end() && it->second.method.may_block ? &it->second.method : nullptr;
}

void Server::dispatch(const std::shared_ptr<Connection>& conn,
                      const std::shared_ptr<base::WaitGroup>& wg,
                      std::unique_ptr<Message> request) {
  std::unique_ptr<Message> response = mp_->Clone(*request);
  response->SetType(TypeReply);
  const MethodDesc* blocking = mayBlock(*request);
  if (blocking == nullptr) {
    // Not counted: a close stops this loop's readers, on this loop, before it waits.
    auto [needSend, err] = reqHandler_(Context(), *request, *response, conn);
    if (err) {
      writeErrorResponse(conn, *response, err);
    } else if (needSend) {
      writeMessage(conn, *response);
    }
    mp_->Put(std::move(request));
    mp_->Put(std::move(response));
    return;
  }
  // The wait group lets go of the call once its reply is queued on the loop.
  conn->CallStarted();
  auto hold = std::make_unique<base::WaitGroup::Hold>(*wg);
  auto job = [self = shared_from_this(), conn, hold = std::move(hold), request = std::move(request),
              response = std::move(response)]() mutable {
    HandleResult result;
    {
      TransportServer::InCall in_call(*self->ts_);
      result = self->reqHandler_(Context(), *request, *response, conn);
    }
    Bytes frame;
    const bool send = self->encodeReply(*response, result, frame);
    Connection::FrameTag tag{response->GetSeq(), response->GetType(), response->GetService(),
                             response->GetMethod()};
    asio::post(conn->Executor(), [conn, send, frame = std::move(frame), tag = std::move(tag),
                                  hold = std::move(hold)]() mutable {
      if (send) {
        conn->QueueFrame(frame, std::move(tag));
        conn->Flush();
      }
      conn->CallEnded();
      hold->Release();
    });
    self->mp_->Put(std::move(request));
    self->mp_->Put(std::move(response));
  };
  if (blocking->lane) {
    blocking->lane(std::move(job));
  } else {
    base::Runtime::Get().Blocking(std::move(job));
  }
}

bool Server::encodeReply(Message& response, const HandleResult& result, Bytes& frame) {
  const auto& [needSend, err] = result;
  if (err) {
    prepareErrorResponse(response, err);
  } else if (!needSend) {
    return false;
  }
  if (base::Error e = protocol_->EncodeMessage(response, frame); e) {
    logEncodeFailure(response, e);
    return false;
  }
  return true;
}

HandleResult Server::requestHandle(Context ctx, Message& request, Message& response,
                                   const std::shared_ptr<Connection>&) {
  if (request.GetType() == TypeHeartbeat) {
    response.SetType(TypeHeartbeat);
    return {true, {}};
  }
  const service* svc = findService(request.GetService());
  if (svc == nullptr) {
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

void Server::prepareErrorResponse(Message& response, const base::Error& err) {
  if (IsSystemLevelError(err)) {
    logger().Errorf("tessel.Server.writeErrorResponse: server.requestHandle: {}",
                    base::LogValue(err.Text()));
    response.SetStatus(StatusSystemLevelError);
  } else {
    response.SetStatus(StatusCallError);
  }
  response.SetError(err.Text());
  response.Data().Clear();
}

void Server::writeErrorResponse(const std::shared_ptr<Connection>& conn, Message& response,
                                const base::Error& err) {
  prepareErrorResponse(response, err);
  writeMessage(conn, response);
}

void Server::writeMessage(const std::shared_ptr<Connection>& conn, Message& message) {
  if (base::Error err = conn->Queue(message); err) {
    logEncodeFailure(message, err);
  }
}

void Server::logEncodeFailure(const Message& message, const base::Error& err) {
  logger().Errorf("tessel.Server.writeMessage: failed to encode message for [{}] {} {}.{}: {}",
                  message.GetSeq(), message.GetType(), base::LogValue(message.GetService()),
                  base::LogValue(message.GetMethod()), err.Text());
}

}  // namespace tessel
