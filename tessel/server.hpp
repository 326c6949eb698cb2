#pragma once

// The RPC server: turns the frames arriving on each connection into calls of one registered
// receiver's methods and writes each call's outcome back on the same connection.
//
// C++ has no reflection, so a receiver comes with a table of its methods (`Receiver`, built
// with `MakeReceiver` and `MakeMethod`): each entry names the method, describes its parameter
// and result types and carries the callable. `Register` applies the acceptance rules to the
// table in its order.
//
// Its life, for the process's owner: `Start` registers the endpoint, listens and returns;
// `Stop` stops accepting and reading at once; `Join` waits until the calls in progress have
// ended and their replies left (within TransportServer::kFlushBound), then closes and
// deregisters. A library caller may instead `Serve` (blocks until serving ends, behind the
// serve filters) and `Close` (Stop then Join behind the close filters).
//
// Thread contract: `NewServer`, `Register` and `AddFilter` during set-up; `Start`, `Serve` and
// `Join` block their caller (never an event loop); `Stop` and `Close` from any thread (see
// TransportServer::Close). Every
// connection is read by a coroutine on its loop; a call runs right there unless its method is
// marked `may_block`, which runs on the blocking lane (or its own queue there) and hands its
// reply back to the loop. A call on the loop goes from the reader to its method through one
// indirect call, with the connection's own messages and values, and its reply is framed
// straight into the connection's outbox. The connections hold the dispatch (and through it
// the registered receiver) until they end; a connection that outlives its server serves
// nothing more.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error.hpp"
#include "base/wait_group.hpp"
#include "tessel/codec.hpp"
#include "tessel/connection.hpp"
#include "tessel/context.hpp"
#include "tessel/filter.hpp"
#include "tessel/message.hpp"
#include "tessel/options.hpp"
#include "tessel/protocol.hpp"
#include "tessel/transport_server.hpp"
#include "tessel/value.hpp"

namespace tessel {

// The empty reply: a method whose reply parameter is a pointer to it sends no body.
struct DummyReply {};

// What the acceptance rules look at in one parameter or result type.
struct TypeDesc {
  std::string name;  // printed in log lines
  std::string pkg;   // empty for built-in and unnamed types
  int refs = 0;      // pointer levels in front of the named type
  bool is_context = false;
  bool is_error = false;
  bool is_dummy = false;  // exactly a pointer to DummyReply

  // "*" for every pointer level, then the name.
  std::string String() const;
};

// One method of a receiver: name, parameter types (the receiver first) and result types, and
// for a method of the accepted shape the means to call it.
struct MethodDesc {
  std::string name;
  std::vector<TypeDesc> in;
  std::vector<TypeDesc> out;
  std::function<std::unique_ptr<Value>()> newArg;
  std::function<std::unique_ptr<Value>()> newReply;
  // Calls the method on `rcvr` with the context, the argument value and the reply value.
  std::function<base::Error(void* rcvr, const Context& ctx, Value& arg, Value& reply)> call;
  // The same without a std::function in between, as MakeMethod sets them for the accepted
  // shape: `invoke` calls the member pointer held in `fn`, and the values come from plain
  // functions (a connection keeps them for its later calls of the method).
  using MemberBytes = std::array<unsigned char, 16>;
  using Invoker = base::Error (*)(const MemberBytes& fn, void* rcvr, const Context& ctx, Value& arg,
                                  Value& reply);
  Invoker invoke = nullptr;
  MemberBytes fn{};
  std::unique_ptr<Value> (*makeArg)() = nullptr;
  std::unique_ptr<Value> (*makeReply)() = nullptr;
  // A method that may block (a database query, a reload) runs on the runtime's blocking lane,
  // or where `lane` puts it (a queue of its own over that lane); every other method runs on its
  // connection's event loop and must not block.
  bool may_block = false;
  std::function<void(std::move_only_function<void()>)> lane{};
};

// The same method, marked as one that may block.
inline MethodDesc MayBlock(MethodDesc m) {
  m.may_block = true;
  return m;
}
// The same, run through `lane`, which must run each job it is given once, off the loops.
inline MethodDesc MayBlock(MethodDesc m,
                           std::function<void(std::move_only_function<void()>)> lane) {
  m.may_block = true;
  m.lane = std::move(lane);
  return m;
}

// A receiver object with its method table. `pointer_methods` lists what a reference to the
// receiver would offer besides (only used for the hint of a failed registration).
struct Receiver {
  std::shared_ptr<void> rcvr;
  TypeDesc type;
  std::vector<MethodDesc> methods;
  std::vector<MethodDesc> pointer_methods;
};

namespace detail {

template <class T>
struct PointerDepth {
  using Base = std::remove_cv_t<T>;
  static constexpr int value = 0;
};
template <class T>
struct PointerDepth<T*> {
  using Base = typename PointerDepth<std::remove_cv_t<T>>::Base;
  static constexpr int value = 1 + PointerDepth<std::remove_cv_t<T>>::value;
};

std::string Demangle(const char* mangled);

template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    return T::descriptor()->full_name();
  } else {
    return Demangle(typeid(T).name());
  }
}

template <class T>
TypeDesc TypeOf() {
  using U = std::remove_cvref_t<T>;
  using Base = typename PointerDepth<U>::Base;
  TypeDesc t;
  t.refs = PointerDepth<U>::value;
  t.name = TypeNameOf<Base>();
  const bool builtin = std::is_arithmetic_v<Base> || std::is_same_v<Base, std::string> ||
                       std::is_same_v<Base, Bytes> || std::is_void_v<Base>;
  if (!builtin) {
    const auto sep = t.name.rfind("::");
    t.pkg = sep == std::string::npos ? "main" : t.name.substr(0, sep);
  }
  t.is_context = t.refs == 0 && std::is_same_v<Base, Context>;
  t.is_error = t.refs == 0 && std::is_same_v<Base, base::Error>;
  t.is_dummy = t.refs == 1 && std::is_same_v<Base, DummyReply>;
  return t;
}

// The argument as a method receives it: a pointer parameter gets the value's address.
template <class A>
using ArgStorage =
    std::conditional_t<std::is_pointer_v<std::remove_cvref_t<A>>,
                       std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<A>>>,
                       std::remove_cvref_t<A>>;

template <class R, class Fn, class Ret, class... Args>
MethodDesc Describe(std::string name, Fn fn) {
  MethodDesc m;
  m.name = std::move(name);
  m.in.push_back(TypeOf<R*>());
  (m.in.push_back(TypeOf<Args>()), ...);
  if constexpr (!std::is_void_v<Ret>) {
    m.out.push_back(TypeOf<Ret>());
  }
  if constexpr (sizeof...(Args) == 3) {
    using Tuple = std::tuple<Args...>;
    using C = std::tuple_element_t<0, Tuple>;
    using A = std::tuple_element_t<1, Tuple>;
    using P = std::tuple_element_t<2, Tuple>;
    if constexpr (std::is_same_v<std::remove_cvref_t<C>, Context> && std::is_pointer_v<P> &&
                  std::is_same_v<Ret, base::Error>) {
      using AS = ArgStorage<A>;
      using PS = std::remove_pointer_t<P>;
      m.makeArg = []() -> std::unique_ptr<Value> { return std::make_unique<TypedValue<AS>>(); };
      m.makeReply = []() -> std::unique_ptr<Value> { return std::make_unique<TypedValue<PS>>(); };
      m.newArg = m.makeArg;
      m.newReply = m.makeReply;
      static_assert(sizeof(Fn) <= sizeof(m.fn) && std::is_trivially_copyable_v<Fn>);
      std::memcpy(m.fn.data(), &fn, sizeof(Fn));
      m.invoke = [](const MethodDesc::MemberBytes& bytes, void* rcvr, const Context& ctx,
                    Value& arg, Value& reply) -> base::Error {
        Fn f;
        std::memcpy(&f, bytes.data(), sizeof(Fn));
        auto* self = static_cast<R*>(rcvr);
        auto* a = static_cast<AS*>(arg.Ptr());
        auto* p = static_cast<PS*>(reply.Ptr());
        if constexpr (std::is_pointer_v<std::remove_cvref_t<A>>) {
          return (self->*f)(ctx, a, p);
        } else {
          return (self->*f)(ctx, *a, p);
        }
      };
      m.call = [invoke = m.invoke, bytes = m.fn](void* rcvr, const Context& ctx, Value& arg,
                                                 Value& reply) -> base::Error {
        return invoke(bytes, rcvr, ctx, arg, reply);
      };
    }
  }
  return m;
}

}  // namespace detail

// Describes a method from its member pointer. The accepted shape is
// `base::Error (R::*)(const Context&, Arg, Reply*)`, Arg a message or a pointer to one; any
// other shape is described too, so that Register can reject it with its reason.
template <class R, class Ret, class... Args>
MethodDesc MakeMethod(std::string name, Ret (R::*fn)(Args...)) {
  return detail::Describe<R, decltype(fn), Ret, Args...>(std::move(name), fn);
}
template <class R, class Ret, class... Args>
MethodDesc MakeMethod(std::string name, Ret (R::*fn)(Args...) const) {
  return detail::Describe<R, decltype(fn), Ret, Args...>(std::move(name), fn);
}

template <class R>
Receiver MakeReceiver(std::shared_ptr<R> rcvr, std::vector<MethodDesc> methods,
                      std::vector<MethodDesc> pointer_methods = {}) {
  Receiver r;
  r.type = detail::TypeOf<R>();
  r.rcvr = std::move(rcvr);
  r.methods = std::move(methods);
  r.pointer_methods = std::move(pointer_methods);
  return r;
}

// Exported (an upper-case first letter of the last name component) or built-in, through every
// pointer level.
bool isExportedOrBuiltinType(const TypeDesc& type);

struct methodType {
  MethodDesc method;
  TypeDesc ArgType;
  TypeDesc ReplyType;
  bool IsDummyReply = false;
};

struct service {
  std::string name;
  TypeDesc typ;
  std::shared_ptr<void> rcvr;
  std::map<std::string, methodType, std::less<>> methods;
};

// The accepted methods of a table; with `report`, one error line per rejected method.
std::map<std::string, methodType, std::less<>> suitableMethods(
    const std::vector<MethodDesc>& methods, bool report);

using CallObserver = std::function<void(std::string_view method, std::chrono::nanoseconds took)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Options& GetOptions() const { return option_; }
  // The service name is the server's name. `metaData` is accepted and not used.
  base::Error Register(Receiver receiver, const std::map<std::string, std::string>& metaData = {});
  // Filters added after Serve has started do not wrap the request handler.
  void AddFilter(ServerFilterPtr filter);
  // Told of every call of a method of the service once its reply is made: the method and how
  // long decoding, the method and the reply took (a call that may block is timed on its lane,
  // not while it waits for its turn). Unlike a filter, it keeps calls on the direct way. Set
  // before Start or Serve; called on the connections' loops and on the lanes at once.
  void SetCallObserver(CallObserver observer);
  // Whether calls go from the reader to their method without a function object in between,
  // with values the connection keeps: no filter wraps the request handler. Known once Start or
  // Serve has begun.
  bool CallsGoDirect() const;
  // Registers, listens and starts accepting, then returns.
  base::Error Start(const std::string& network, const std::string& address);
  // Stops accepting and reading; never waits.
  void Stop();
  // Stops, waits until closed, and drops the receivers when the close succeeded; every caller
  // gets the close's result.
  base::Error Join();
  base::Error Serve(const std::string& network, const std::string& address);
  // Closes the transport server; drops the receivers only when that succeeded.
  base::Error Close();

  TransportServer& GetTransportServer() { return *ts_; }

 private:
  friend std::expected<std::shared_ptr<Server>, base::Error> NewServer(
      std::string name, const std::vector<OptionPtr>& options);

  explicit Server(Options option) : option_(std::move(option)) {}

  void serveTransport(Context ctx, std::shared_ptr<base::WaitGroup> wg, TransportServer* ts,
                      std::shared_ptr<Connection> conn);
  // The request handler behind the filters, once serving starts.
  void wrapHandler();

  // What the connections call for each frame: the dispatch, with the service it looks up
  // without a lock. The connections hold it, so it outlives the server for a connection that
  // outlives the server.
  class Core;
  class ConnectionSink;

  TransportServerPtr ts_;
  Options option_;
  std::shared_ptr<Core> core_;
  // Register and Close replace the service; replaced services stay alive with the core, for
  // calls still running.
  std::mutex mu_;
};

using ServerPtr = std::shared_ptr<Server>;

// Fails with "protocol undefined" or "codec undefined" when the options name an unregistered
// plug-in, or with the transport server's error.
std::expected<ServerPtr, base::Error> NewServer(std::string name,
                                                const std::vector<OptionPtr>& options = {});

// "%q": the text in double quotes with Go-style escapes.
std::string Quote(std::string_view s);

}  // namespace tessel
