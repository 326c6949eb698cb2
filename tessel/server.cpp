/*
 * Checks a receiver's method table, publishes the accepted methods as one service and runs
 * incoming frames against it. A connection's sink hands a frame to the core, which looks the
 * method up and then takes one of three ways: a job on a lane for a method that may block, the
 * filtered handler on the loop, or a direct call with values the connection keeps. The loops read
 * the service through an atomic pointer, while Register, Join and Close change it under the mutex.
 * Start and Serve wrap the handler in the filters before the transport server begins, because the
 * loops read the handler without a lock.
 */
#include "tessel/server.hpp"

#include <cxxabi.h>
#include <boost/asio/post.hpp>
#include "base/asio.hpp"
#include "base/log_value.hpp"

#include <algorithm>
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

// The ABI call returns a malloc'ed buffer, so the text is copied into a string and the buffer goes
// back through std::free, not delete. A name that cannot be demangled comes back as it was given.
// For example, N6tessel7ContextE becomes tessel::Context.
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

// Two levels in front of Item print as **Item. `refs` must not be negative: the cast to an
// unsigned size would turn -1 into an enormous count.
std::string TypeDesc::String() const {
  return std::string(static_cast<std::size_t>(refs), '*') + name;
}

namespace {

// Looks at the last name component only, after cutting at the last "::" and then at the last dot,
// since protobuf full names are separated by dots. So shop::Cart and shop.v1.Cart both reduce to
// Cart and pass, while shop::cart fails. A name that ends in a separator leaves nothing and fails
// too.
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
    // Compared as unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8
    // text passes through unchanged. With a signed char they would be negative, fall below 0x20
    // and be escaped.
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

// `TypeOf` leaves `pkg` empty for arithmetic types, std::string, Bytes and void, so these pass in
// spite of their lower-case names. A type outside a namespace gets the package "main" and is
// therefore still judged by its name.
bool isExportedOrBuiltinType(const TypeDesc& type) {
  return type.pkg.empty() || IsExportedName(type.name);
}

// The checks run in a fixed order and the first failure ends the method's turn, so a method with
// several faults gets one line. The order also guards the indexing: the size of `in` is tested
// before in[1] to in[3] are read, and that of `out` before out[0].
std::map<std::string, methodType, std::less<>> suitableMethods(
    const std::vector<MethodDesc>& methods, bool report) {
  std::map<std::string, methodType, std::less<>> accepted;
  auto reject = [report](std::string line) {
    if (report) {
      logger().Log(LogLevel::kError, line);
    }
  };
  for (const MethodDesc& m : methods) {
    // Not a rejection: a method whose name is not exported is passed over without a log line, even
    // with `report`.
    if (!IsExportedName(m.name)) {
      continue;
    }
    // Four because the receiver counts as the first entry: Describe puts R* in front of the
    // context, the argument and the reply.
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
    // The description can pass while the callable is absent. A reply taken as a reference to a
    // pointer is described with one pointer level, yet Describe sets `call` only when the
    // parameter itself is a pointer. Accepting such an entry would put off the failure until a
    // call invokes an empty function.
    if (!m.call) {
      // A table entry of the right shape must come with its callable.
      reject(fmt::format("tessel.suitableMethods: method {} has no callable", Quote(m.name)));
      continue;
    }
    // When two accepted entries share a name, emplace keeps the first and ignores the later one.
    accepted.emplace(m.name, methodType{m, arg, reply, reply.is_dummy});
  }
  return accepted;
}

// The dispatch. Thread contract: `OnFrame` and the inline path on the connection's loop;
// `requestHandle` also on a worker, for a method that may block; the rest is written during
// set-up (`reqHandler`, `direct`) or through the atomic `serviceMap`.
class Server::Core {
 public:
  Protocol* protocol = nullptr;
  const Codec* codec = nullptr;
  // The codec's shared pool (not owned), or a pool of the server's own.
  std::shared_ptr<MessagePool> mp;
  // The one service a server serves, looked up without a lock by every call.
  std::atomic<const service*> serviceMap{nullptr};
  // Entries are added and not removed while the core lives. This list owns what `serviceMap`
  // points to, so a call that has loaded the pointer may go on using it after the pointer is set
  // to null.
  std::vector<std::shared_ptr<service>> services;  // under Server::mu_
  RequestHandlerFunc reqHandler;
  // No filter wraps the request handler: a call goes from the reader to its method without a
  // function object in between, and its reply is framed straight into the outbox.
  bool direct = true;
  CallObserver observer;  // may be empty
  // False once the server is gone: its connections then serve nothing more.
  std::atomic<bool> alive{true};
  // Weak because the server owns the core: a shared pointer back would form a cycle and neither
  // would be destroyed.
  std::weak_ptr<Server> server;

  // The innermost request handler; the filters wrap it.
  struct Inner {
    // A plain pointer, since this object is stored inside the core's own `reqHandler`. An owning
    // pointer here would make the core keep itself alive.
    Core* core;
    HandleResult operator()(Context ctx, Message& req, Message& resp,
                            const std::shared_ptr<Connection>& conn) const {
      return core->requestHandle(std::move(ctx), req, resp, conn);
    }
  };

  // `request` stays with the caller except when the method may block: it is then moved into the
  // job and the caller's pointer is left null. A caller that reuses its message must check for
  // that.
  void OnFrame(const std::shared_ptr<Connection>& conn, std::unique_ptr<Message>& request,
               const std::shared_ptr<base::WaitGroup>& wg);

  const service* findService(std::string_view name) const {
    // Pairs with the release store in Register: a loop that sees the pointer also sees the
    // finished method map behind it. The service must not be modified after it has been published.
    const service* svc = serviceMap.load(std::memory_order_acquire);
    return svc != nullptr && svc->name == name ? svc : nullptr;
  }

  HandleResult requestHandle(Context ctx, Message& request, Message& response,
                             const std::shared_ptr<Connection>& conn);

 private:
  // A call of a method that may block: on its lane, the reply handed back to the loop.
  void dispatchBlocking(const std::shared_ptr<Connection>& conn,
                        const std::shared_ptr<base::WaitGroup>& wg,
                        std::unique_ptr<Message> request, const MethodDesc& method);
  // What requestHandle does for a method found, on the loop, with the connection's values and
  // the reply framed straight into its outbox.
  void serveDirect(const std::shared_ptr<Connection>& conn, Message& request, Message& response,
                   const service& svc, const methodType& mtype);
  // Sets the error reply's status, text and empty body, with the log line of a dispatch failure.
  void prepareErrorResponse(Message& response, const base::Error& err);
  void writeErrorResponse(const std::shared_ptr<Connection>& conn, Message& response,
                          const base::Error& err);
  void writeMessage(const std::shared_ptr<Connection>& conn, Message& message);
  // The reply frame of a call run on a worker; false when there is none to send.
  bool encodeReply(Message& response, const HandleResult& result, Bytes& frame);
  void logEncodeFailure(const Message& message, const base::Error& err);
};

// One per connection: the core and the wait group of the transport server.
class Server::ConnectionSink : public FrameSink {
 public:
  ConnectionSink(std::shared_ptr<Core> core, std::shared_ptr<base::WaitGroup> wg)
      : core_(std::move(core)), wg_(std::move(wg)) {}
  void OnFrame(const std::shared_ptr<Connection>& conn,
               std::unique_ptr<Message>& request) override {
    core_->OnFrame(conn, request, wg_);
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<base::WaitGroup> wg_;
};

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
  // The transport server keeps the callback below and the server owns the transport server, so
  // capturing a shared pointer would be a cycle. A connection handed over after the server has
  // gone is simply not started.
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
  auto core = std::make_shared<Server::Core>();
  core->protocol = protocol;
  core->codec = codec;
  if (option.GetEnableMessagePool()) {
    // The aliasing constructor with an empty owner gives a shared_ptr that points to the pool but
    // never deletes it, so shared and own pools can sit in the same field.
    core->mp = std::shared_ptr<MessagePool>(std::shared_ptr<void>(),
                                            getMessagePool(option.GetCodecName()));
  } else {
    core->mp = newFakedMessagePool(option.GetCodecName());
  }
  // Makes the handler callable before the first wrapHandler, and agrees with the initial `direct`
  // of true.
  core->reqHandler = Server::Core::Inner{core.get()};
  core->server = weak;
  s->core_ = std::move(core);
  return s;
}

Server::~Server() {
  // There is no core yet when NewServer gives up because the transport server could not be made.
  if (core_) {
    core_->alive.store(false, std::memory_order_release);
  }
}

base::Error Server::Register(Receiver receiver, const std::map<std::string, std::string>&) {
  const std::string& name = ts_->GetInfo().Name;
  auto svc = std::make_shared<service>();
  svc->name = name;
  svc->typ = receiver.type;
  svc->rcvr = receiver.rcvr;
  svc->methods = suitableMethods(receiver.methods, true);
  // Rejected entries do not fail the registration as long as one method is accepted: of three
  // methods with one rejected, two are served and one error line is logged.
  if (svc->methods.empty()) {
    std::string text = "type " + name + " has no exported methods of suitable type";
    // A second pass over the other table, without reporting, only to find out whether the hint
    // applies; its methods are not registered.
    if (!suitableMethods(receiver.pointer_methods, false).empty()) {
      text += " (hint: pass a pointer to value of that type)";
    }
    return base::Error(std::move(text));
  }
  std::lock_guard lock(mu_);
  // Refuses a second service while one is published. Once Join or Close has cleared the pointer,
  // Register can succeed again.
  if (core_->serviceMap.load() != nullptr) {
    return base::Error("service already defined: " + name);
  }
  // Ownership comes first: after the store below a loop may use the service at once.
  core_->services.push_back(svc);
  core_->serviceMap.store(svc.get(), std::memory_order_release);
  return {};
}

void Server::AddFilter(ServerFilterPtr filter) { ts_->AddFilter(std::move(filter)); }

void Server::SetCallObserver(CallObserver observer) { core_->observer = std::move(observer); }

bool Server::CallsGoDirect() const { return core_->direct; }

void Server::wrapHandler() {
  // Built from a fresh Inner and not from the present `reqHandler`, so that wrapping again does
  // not stack the same filters twice.
  core_->reqHandler = wrapRequestHandler(ts_->Filters(), Core::Inner{core_.get()});
  // A filter that takes no part in the request handler hands back the function it was given.
  core_->direct = core_->reqHandler.target<Core::Inner>() != nullptr;
}

base::Error Server::Start(const std::string& network, const std::string& address) {
  wrapHandler();
  return ts_->Start(network, address);
}

void Server::Stop() { ts_->Stop(); }

base::Error Server::Join() {
  // The service is cleared only after the transport server has joined. Clearing it earlier would
  // make calls still waiting on a lane fail with "can not find service", as they look it up when
  // they run.
  if (base::Error err = ts_->Join(); err) {
    return err;
  }
  std::lock_guard lock(mu_);
  core_->serviceMap.store(nullptr, std::memory_order_release);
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
  core_->serviceMap.store(nullptr, std::memory_order_release);
  return {};
}

void Server::serveTransport(Context, std::shared_ptr<base::WaitGroup> wg, TransportServer*,
                            std::shared_ptr<Connection> conn) {
  conn->Start(*core_->protocol, core_->mp, std::make_shared<ConnectionSink>(core_, std::move(wg)));
}

namespace {

// A reply value written straight into the frame being built.
class ValueBody : public BodyWriter {
 public:
  // Holds references only, so it must not outlive the codec or the value. serveDirect uses it as a
  // temporary that ends with the QueueWith statement.
  ValueBody(const Codec& codec, const Value& value) : codec_(codec), value_(value) {}
  base::Error AppendBody(Bytes& out) const override { return value_.EncodeAppend(codec_, out); }

 private:
  const Codec& codec_;
  const Value& value_;
};

// Metadata key of a request that wants no answer. It takes effect once the method has run: an
// unknown method or an argument that cannot be decoded is still answered with an error.
const std::string kIgnoreReply = "tessel_ignore_reply";

}  // namespace

void Server::Core::OnFrame(const std::shared_ptr<Connection>& conn,
                           std::unique_ptr<Message>& request,
                           const std::shared_ptr<base::WaitGroup>& wg) {
  if (!alive.load(std::memory_order_acquire)) {
    return;
  }
  Message& req = *request;
  const service* svc = nullptr;
  const methodType* mtype = nullptr;
  // A heartbeat names no method to run, so it skips the look-up; `mtype` stays null, which also
  // keeps it off the lanes and away from the observer.
  if (req.GetType() != TypeHeartbeat) {
    svc = findService(req.GetService());
    if (svc != nullptr) {
      if (auto it = svc->methods.find(req.GetMethod()); it != svc->methods.end()) {
        mtype = &it->second;
      }
    }
  }
  // Decided before the handler is called, so that for a method that may block the filters run on
  // the lane as well and cannot hold up the loop.
  if (mtype != nullptr && mtype->method.may_block) {
    dispatchBlocking(conn, wg, std::move(request), mtype->method);
    return;
  }
  // Not counted in the wait group: a close stops this loop's readers, on this loop, before it
  // waits.
  Message& resp = conn->ReplyMessage();
  // The connection's reply message is used for one call after another, so the header, body and
  // type are set afresh; otherwise a reply without a body could carry the previous one.
  resp.CopyHeader(req);
  resp.Data().Clear();
  resp.SetType(TypeReply);
  const auto start = observer && mtype != nullptr ? std::chrono::steady_clock::now()
                                                  : std::chrono::steady_clock::time_point();
  if (!direct) {
    // The time given to the observer includes the filters on this way. An error outranks
    // `needSend`: a handler that returns false together with an error still gets an error reply
    // sent.
    auto [needSend, err] = reqHandler(Context(), req, resp, conn);
    if (observer && mtype != nullptr) {
      observer(mtype->method.name, std::chrono::steady_clock::now() - start);
    }
    if (err) {
      writeErrorResponse(conn, resp, err);
    } else if (needSend) {
      writeMessage(conn, resp);
    }
    resp.Data().Trim(Connection::kKeepCallBytes);
    return;
  }
  if (req.GetType() == TypeHeartbeat) {
    resp.SetType(TypeHeartbeat);
    writeMessage(conn, resp);
    return;
  }
  if (svc == nullptr) {
    writeErrorResponse(conn, resp,
                       NewSystemLevelError("can not find service: " + req.GetService()));
    return;
  }
  if (mtype == nullptr) {
    writeErrorResponse(conn, resp, NewSystemLevelError("can not find method: " + req.GetMethod()));
    return;
  }
  serveDirect(conn, req, resp, *svc, *mtype);
  if (observer) {
    observer(mtype->method.name, std::chrono::steady_clock::now() - start);
  }
}

void Server::Core::serveDirect(const std::shared_ptr<Connection>& conn, Message& request,
                               Message& response, const service& svc, const methodType& mtype) {
  const MethodDesc& m = mtype.method;
  if (m.invoke == nullptr || m.makeArg == nullptr || m.makeReply == nullptr) {
    // A table entry made by hand: the general way, with values of its own.
    auto [needSend, err] = requestHandle(Context(), request, response, conn);
    if (err) {
      writeErrorResponse(conn, response, err);
    } else if (needSend) {
      writeMessage(conn, response);
    }
    response.Data().Trim(Connection::kKeepCallBytes);
    return;
  }
  // The values are keyed by the address of the method's map entry. That address is stable because
  // std::map does not move its nodes and the core keeps the service. Later calls find the pair
  // again, with the reply reset so that nothing from the previous call shows through.
  Connection::CallValues* values = conn->FindValues(&mtype);
  if (values == nullptr) {
    values = &conn->KeepValues({&mtype, m.makeArg(), m.makeReply()});
  } else {
    values->reply->Reset();
  }
  Value& arg = *values->arg;
  Value& reply = *values->reply;
  // The values of a large call are let go with it: a connection does not pin their storage.
  const bool large_arg = request.Data().size() > Connection::kKeepCallBytes;
  if (base::Error err = arg.Decode(*codec, request.Data().View()); err) {
    // This return bypasses the clean-up at the end of the function, so the values of a large
    // argument are dropped here.
    if (large_arg) {
      conn->DropValues(&mtype);
    }
    writeErrorResponse(conn, response,
                       NewSystemLevelError("can not decode request: " + request.GetService() + "." +
                                           request.GetMethod()));
    return;
  }
  Context ctx;
  if (MetaPtr meta = request.GetMetaData(); meta && !meta->empty()) {
    ctx = SetMetaData(ctx, std::move(meta));
  }
  base::Error callErr;
  try {
    callErr = m.invoke(m.fn, svc.rcvr.get(), ctx, arg, reply);
  } catch (const std::exception& e) {
    // A method that throws fails its call instead of ending the process.
    callErr = base::Error(fmt::format("tessel: method {}.{} threw: {}", request.GetService(),
                                      request.GetMethod(), e.what()));
  } catch (...) {
    callErr = base::Error(
        fmt::format("tessel: method {}.{} threw", request.GetService(), request.GetMethod()));
  }
  bool large = large_arg;
  if (request.MetaIsExist(kIgnoreReply)) {
    // Nothing is written, whatever the method returned.
  } else if (callErr) {
    writeErrorResponse(conn, response, callErr);
  } else {
    response.SetStatus(StatusOK);
    if (mtype.IsDummyReply) {
      writeMessage(conn, response);
    } else {
      base::Error body_err;
      // The growth of the queue stands for the size of the reply. With 500 bytes queued before,
      // the values count as large once the queue holds more than 500 + kKeepCallBytes.
      const std::size_t before = conn->QueuedBytes();
      // The call matched the names of the method table exactly; the core keeps them alive.
      if (base::Error err =
              conn->QueueWith(response, ValueBody(*codec, reply), body_err, &svc.name, &m.name);
          err) {
        // Two failures are told apart: when the message itself cannot be queued there is only a
        // log line, whereas a body the codec refuses is turned into an error reply.
        logEncodeFailure(response, err);
      } else if (body_err) {
        // The reply cannot be encoded: the call fails with the codec's error.
        writeErrorResponse(conn, response, body_err);
      }
      large = large || conn->QueuedBytes() > before + Connection::kKeepCallBytes;
    }
  }
  // Must stay last: `arg` and `reply` refer into the kept values, and the reply is read while it
  // is being encoded.
  if (large) {
    conn->DropValues(&mtype);
  }
}

void Server::Core::dispatchBlocking(const std::shared_ptr<Connection>& conn,
                                    const std::shared_ptr<base::WaitGroup>& wg,
                                    std::unique_ptr<Message> request, const MethodDesc& method) {
  // The strong reference keeps the server, and with it the transport server used by the job, alive
  // until the job is done. If the server has already gone, the request is dropped without a reply.
  ServerPtr self = server.lock();
  if (!self) {
    return;
  }
  // The call needs a response of its own, because the loop goes on to reuse the connection's reply
  // message for other frames while this one runs on a worker.
  std::unique_ptr<Message> response = mp->Clone(*request);
  response->SetType(TypeReply);
  // The wait group lets go of the call once its reply is queued on the loop.
  conn->CallStarted();
  // Taken before the job is handed over, so that a close also waits for a call still queued for
  // its turn. The hold moves into the job and from there into the completion on the loop.
  auto hold = std::make_unique<base::WaitGroup::Hold>(*wg);
  auto job = [self, core = self->core_, conn, hold = std::move(hold), request = std::move(request),
              response = std::move(response)]() mutable {
    HandleResult result;
    {
      TransportServer::InCall in_call(*self->ts_);
      const auto start = std::chrono::steady_clock::now();
      result = core->reqHandler(Context(), *request, *response, conn);
      if (core->observer) {
        core->observer(request->GetMethod(), std::chrono::steady_clock::now() - start);
      }
    }
    Bytes frame;
    const bool send = core->encodeReply(*response, result, frame);
    // Copies the fields out now: the response returns to the pool at the end of this job, which
    // may be before the loop runs the completion.
    Connection::FrameTag tag{response->GetSeq(), response->GetType(), response->GetService(),
                             response->GetMethod()};
    asio::post(conn->Executor(), [conn, send, frame = std::move(frame), tag = std::move(tag),
                                  hold = std::move(hold)]() mutable {
      // Queuing comes before the release below; the other way round, a close could stop waiting
      // while the reply was not yet in the outbox.
      if (send) {
        conn->QueueFrame(frame, std::move(tag));
        conn->Flush();
      }
      // Runs for calls without a reply too. Each CallStarted needs its CallEnded, and a hold that
      // was kept would leave a close waiting.
      conn->CallEnded();
      hold->Release();
    });
    core->mp->Put(std::move(request));
    core->mp->Put(std::move(response));
  };
  if (method.lane) {
    method.lane(std::move(job));
  } else {
    base::Runtime::Get().Blocking(std::move(job));
  }
}

// Checks the error first, as the loop does, so an error is sent even when `needSend` is false. A
// frame that cannot be encoded is logged and reported as nothing to send.
bool Server::Core::encodeReply(Message& response, const HandleResult& result, Bytes& frame) {
  const auto& [needSend, err] = result;
  if (err) {
    prepareErrorResponse(response, err);
  } else if (!needSend) {
    return false;
  }
  if (base::Error e = protocol->EncodeMessage(response, frame); e) {
    logEncodeFailure(response, e);
    return false;
  }
  return true;
}

// Writes nothing to the connection: it fills `response` and returns whether to send it and with
// what error, leaving the sending to its caller. Several workers may be in here at once, so it
// makes new values for every call instead of using those the connection keeps.
HandleResult Server::Core::requestHandle(Context ctx, Message& request, Message& response,
                                         const std::shared_ptr<Connection>&) {
  // Reached when filters wrap the handler: heartbeats then pass through them, while on the direct
  // way OnFrame answers them itself.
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
  if (base::Error err = codec->Decode(request.Data().View(), arg->Codec()); err) {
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
  // Tested before `callErr`, so a method that fails stays unanswered as well.
  if (request.MetaIsExist(kIgnoreReply)) {
    return {false, {}};
  }
  if (callErr) {
    return {true, callErr};
  }
  if (!mtype.IsDummyReply) {
    Bytes& body = response.Data().Owned();
    // EncodeAppend adds to what is there, so the body must start empty. It is emptied again on
    // failure, so that a partly written value is not left in the response.
    body.clear();
    if (base::Error err = codec->EncodeAppend(reply->Codec(), body); err) {
      body.clear();
      return {true, err};
    }
  }
  response.SetStatus(StatusOK);
  return {true, {}};
}

void Server::Core::prepareErrorResponse(Message& response, const base::Error& err) {
  // Only system-level errors, such as an unknown service or method, are logged here; other errors
  // just travel back to the caller with StatusCallError. The text can contain names taken from the
  // request, so it goes through LogValue.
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

void Server::Core::writeErrorResponse(const std::shared_ptr<Connection>& conn, Message& response,
                                      const base::Error& err) {
  prepareErrorResponse(response, err);
  writeMessage(conn, response);
}

void Server::Core::writeMessage(const std::shared_ptr<Connection>& conn, Message& message) {
  if (base::Error err = conn->Queue(message); err) {
    logEncodeFailure(message, err);
  }
}

// Called on the loop and, through encodeReply, on workers, so it must not touch the core's or the
// connection's state.
void Server::Core::logEncodeFailure(const Message& message, const base::Error& err) {
  logger().Errorf("tessel.Server.writeMessage: failed to encode message for [{}] {} {}.{}: {}",
                  message.GetSeq(), message.GetType(), base::LogValue(message.GetService()),
                  base::LogValue(message.GetMethod()), err.Text());
}

}  // namespace tessel
