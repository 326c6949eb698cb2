#pragma once

// The records the center server announces servers with, and the change handler through which the
// center link reports servers that are present, join or leave. Plain data; the handler's thread
// contract is its implementation's.

#include <cstdint>

#include "base/error.hpp"

namespace mox {

// Server types that the name service cares about.
inline constexpr std::uint32_t ServerTypeLogin = 4;
inline constexpr std::uint32_t ServerTypeWeb = 9;

// A server that the center reports as present or joining.
struct CommonServer {
  std::uint32_t ServerID = 0;
  std::uint32_t ServerType = 0;
  std::uint32_t ServerIP = 0;  // IPv4 address as one number
  std::uint16_t ServerPort = 0;
};

// A server that left the platform.
struct MsgCommonServerLeavePlatform {
  std::uint32_t ServerID = 0;
  std::uint32_t ServerType = 0;
};

// The center connection.
class Socket;

// What the center link calls when servers are present (handshake), join or leave. Errors go back
// to the center link, which logs them.
class ServerChangeNotifyHandle {
 public:
  virtual ~ServerChangeNotifyHandle() = default;
  virtual base::Error OnHandshake(Socket* socket, const CommonServer& server) = 0;
  virtual base::Error OnJoin(Socket* socket, const CommonServer& server) = 0;
  virtual base::Error OnLeave(Socket* socket, const MsgCommonServerLeavePlatform& server) = 0;
};

}  // namespace mox
