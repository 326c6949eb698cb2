#pragma once

// Server filters: each wraps one or more of a transport server's four functions (serve, close,
// the connection handler, the request handler) by taking the next function of its chain and
// returning the one to use in its place. The first filter of a list is the outermost wrapper.
// Filter lists are written before serving starts and only read afterwards.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/wait_group.hpp"
#include "tessel/context.hpp"
#include "tessel/message.hpp"
#include "tessel/serve_outcome.hpp"

namespace tessel {

class Connection;
class TransportServer;

// Whether a reply is to be written, and the call's error.
using HandleResult = std::pair<bool, base::Error>;

// Starts serving (registration and listening happen before it returns) and hands back how
// serving ends, once it does; the transport server's Serve waits for that.
using ServeFunc =
    std::function<ServeOutcomePtr(const std::string& network, const std::string& address)>;
using CloseFunc = std::function<base::Error()>;
// Takes one accepted connection, on the connection's loop; it starts the connection's reader.
// The wait group counts the requests in progress.
using ServeTransportFunc =
    std::function<void(Context ctx, std::shared_ptr<base::WaitGroup> wg, TransportServer* server,
                       std::shared_ptr<Connection> conn)>;
// Runs one call: on the connection's loop, or on a worker for a method that may block.
using RequestHandlerFunc = std::function<HandleResult(
    Context ctx, Message& request, Message& response, const std::shared_ptr<Connection>& conn)>;

class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual CloseFunc FilterClose(CloseFunc next) = 0;
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) = 0;
  virtual ServeFunc FilterServe(ServeFunc next) = 0;
  virtual ServeTransportFunc FilterServeTransport(ServeTransportFunc next) = 0;
};

using ServerFilterPtr = std::shared_ptr<ServerFilter>;

// Filters every transport server made afterwards starts with; empty, and nothing in this
// system adds to it. Written only during start-up.
std::vector<ServerFilterPtr>& globalServerFilters();

// The chains: from the last filter to the first, each filter's hook of the function so far.
ServeFunc wrapServe(const std::vector<ServerFilterPtr>& filters, ServeFunc fn);
CloseFunc wrapClose(const std::vector<ServerFilterPtr>& filters, CloseFunc fn);
ServeTransportFunc wrapTransportServer(const std::vector<ServerFilterPtr>& filters,
                                       ServeTransportFunc fn);
RequestHandlerFunc wrapRequestHandler(const std::vector<ServerFilterPtr>& filters,
                                      RequestHandlerFunc fn);

}  // namespace tessel
