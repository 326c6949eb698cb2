/*
 * Routes "Service.Method" calls over one stored connection per service. Call and Go ask the group
 * for the service's entry; when there is none, or its connection is closing or closed, connFor
 * picks an endpoint through the registry and balancer, dials it and wraps the raw call functions
 * in the filters. The filter list is process-wide behind one mutex, and a Client copies it when
 * constructed, so a filter added later does not reach that client.
 */
#include "moxsdk/client.hpp"

#include <fmt/format.h>

#include "tessel/errors.hpp"

namespace moxsdk {

namespace {

std::mutex& filtersMu() {
  static std::mutex mu;
  return mu;
}
std::vector<ClientFilterPtr>& filtersList() {
  static std::vector<ClientFilterPtr> list;
  return list;
}

// "Service.Method" at its last dot.
std::pair<std::string, std::string> SplitServiceMethod(const std::string& sm) {
  // "a.b.Echo" gives {"a.b", "Echo"}; without a dot the whole text is the service and the method
  // is empty.
  const auto dot = sm.rfind('.');
  if (dot == std::string::npos) {
    return {sm, ""};
  }
  return {sm.substr(0, dot), sm.substr(dot + 1)};
}

tessel::MetaMap MetaOf(const tessel::Context& ctx) {
  if (auto m = tessel::GetMetaData(ctx)) {
    return *m;
  }
  return {};
}

}  // namespace

base::Error Call::Wait() {
  // An error already recorded is returned without waiting. That covers calls that never got a
  // connection, whose pending is empty.
  if (pending && !Error) {
    Error = pending->Wait();
  }
  return Error;
}

std::vector<ClientFilterPtr> globalClientFilters() {
  std::lock_guard lock(filtersMu());
  return filtersList();
}

void AddClientFilter(ClientFilterPtr filter) {
  std::lock_guard lock(filtersMu());
  filtersList().push_back(std::move(filter));
}

void ResetClientFilters() {
  std::lock_guard lock(filtersMu());
  filtersList().clear();
}

base::Error TransportClient::Close() {
  if (status_.IsClosing()) {
    return tessel::ErrConnIsClosed;
  }
  // Closing is marked before the connection is closed, so the group's checker turns this entry
  // down while the close is still running.
  status_.ToClosing();
  base::Error err = conn_->Close();
  status_.ToClosed();
  return err;
}

Client::Client(tessel::Options option)
    : option_(std::move(option)),
      clients_(
          [](const entryFunc& fn) {
            // A stored entry that fails one of these tests counts as missing, and Get then
            // replaces it with a newly dialled connection.
            auto fc = fn ? fn() : nullptr;
            return fc && fc->tc && !fc->tc->GetStatus().IsClosing() && !fc->tc->Conn().IsClosed();
          },
          [this](const std::string& service) -> std::expected<entryFunc, base::Error> {
            auto fc = connFor(service);
            if (!fc) {
              return std::unexpected(fc.error());
            }
            auto entry = *fc;
            return entryFunc([entry] { return entry; });
          }),
      filters_(globalClientFilters()) {}

std::expected<std::shared_ptr<filterClient>, base::Error> Client::connFor(
    const std::string& service) {
  const auto& registry = option_.GetRegistry();
  const auto& balancer = option_.GetBalancer();
  if (!registry || !balancer) {
    return std::unexpected(base::Error("client without registry or balancer"));
  }
  auto picked = balancer->Next(tessel::Context::Background(), registry->GetServices(service), "");
  if (!picked) {
    return std::unexpected(picked.error());
  }
  tessel::ClientConfig cc;
  cc.service = service;
  auto conn = tessel::Client::Dial(picked->Addr, cc);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  auto fc = std::make_shared<filterClient>();
  fc->tc = std::make_shared<TransportClient>(*conn);
  // The call functions hold the connection weakly, so a filter that keeps one of them does not
  // keep the connection alive. Once its owners are gone, they report ErrConnIsClosed.
  std::weak_ptr<TransportClient> weak = fc->tc;
  CallFunc call = [weak](const tessel::Context& ctx, const std::string& serviceMethod,
                         tessel::CodecValue args, tessel::CodecValue reply) -> base::Error {
    auto tc = weak.lock();
    if (!tc) {
      return tessel::ErrConnIsClosed;
    }
    const auto [svc, method] = SplitServiceMethod(serviceMethod);
    return tc->Conn().Call(method, args, reply, MetaOf(ctx), svc);
  };
  GoFunc go = [weak](const tessel::Context& ctx, const std::string& serviceMethod,
                     tessel::CodecValue args, tessel::CodecValue reply, DoneFunc done) -> CallPtr {
    auto c = std::make_shared<moxsdk::Call>();
    c->ServiceMethod = serviceMethod;
    auto tc = weak.lock();
    if (!tc) {
      c->Error = tessel::ErrConnIsClosed;
      if (done) {
        done(c);
      }
      return c;
    }
    const auto [svc, method] = SplitServiceMethod(serviceMethod);
    c->pending = tc->Conn().Go(method, args, MetaOf(ctx), svc);
    c->seq = c->pending->Seq();
    // The reply body is decoded when the call is done.
    c->pending->Then([c, reply, done](tessel::Client::PendingCall& p) {
      c->Error = p.Error();
      // The reply is decoded only on success and before done runs, so done can read it. A decoding
      // failure becomes the call's error.
      if (!c->Error) {
        c->Error = p.Decode(reply);
      }
      if (done) {
        done(c);
      }
    });
    return c;
  };
  // The first filter is the outermost wrapper.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    // Wrapping goes from the last filter to the first: filters A and B give A(B(raw)), so A sees
    // the call before B does.
    call = (*it)->FilterCall(std::move(call));
    go = (*it)->FilterGo(std::move(go));
  }
  fc->callHandle = std::move(call);
  fc->goHandle = std::move(go);
  return fc;
}

base::Error Client::Call(const tessel::Context& ctx, const std::string& serviceMethod,
                         tessel::CodecValue args, tessel::CodecValue reply) {
  if (closed_.load()) {
    return tessel::ErrConnIsClosed;
  }
  const auto [svc, method] = SplitServiceMethod(serviceMethod);
  auto entry = clients_.Get(svc, svc);
  if (!entry) {
    return entry.error();
  }
  // The temporary shared_ptr from the entry keeps the filterClient alive until the call returns,
  // even if the group replaces the entry meanwhile.
  return (*entry)()->callHandle(ctx, serviceMethod, args, reply);
}

CallPtr Client::Go(const tessel::Context& ctx, const std::string& serviceMethod,
                   tessel::CodecValue args, tessel::CodecValue reply, DoneFunc done) {
  // An early failure looks like a finished call: done runs on the caller's thread before Go
  // returns, and the result is non-null with Error set.
  auto fail = [&](base::Error err) {
    auto c = std::make_shared<moxsdk::Call>();
    c->ServiceMethod = serviceMethod;
    c->Error = std::move(err);
    if (done) {
      done(c);
    }
    return c;
  };
  if (closed_.load()) {
    return fail(tessel::ErrConnIsClosed);
  }
  const auto [svc, method] = SplitServiceMethod(serviceMethod);
  auto entry = clients_.Get(svc, svc);
  if (!entry) {
    return fail(entry.error());
  }
  return (*entry)()->goHandle(ctx, serviceMethod, args, reply, std::move(done));
}

base::Error Client::Close() {
  // Set before the connections are closed, so a call that starts afterwards is refused up front
  // instead of dialling again.
  closed_.store(true);
  clients_.Range([](const std::string&, const entryFunc& fn) {
    if (fn) {
      if (auto fc = fn(); fc && fc->tc) {
        (void)fc->tc->Close();
      }
    }
    return true;
  });
  if (const auto& registry = option_.GetRegistry()) {
    registry->Stop();
  }
  return {};
}

ClientPtr NewClient(const std::vector<tessel::OptionPtr>& options) {
  return std::make_shared<Client>(tessel::NewOptions(options));
}

}  // namespace moxsdk
