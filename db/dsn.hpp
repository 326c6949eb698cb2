#pragma once

// The data source name of a MySQL handle, in the usual form
//   [user[:password]@][net[(addr)]]/dbname[?param=value&...]
// with net "tcp" (addr host:port, default 127.0.0.1:3306) or "unix" (addr a socket path).
// Plain values; parsing is a pure function.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace db {

struct DsnConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";         // "tcp" or "unix"
  std::string host = "127.0.0.1";  // tcp only
  unsigned port = 3306;            // tcp only
  std::string socket;              // unix only
  std::string dbname;
  std::string charset = "utf8mb4";  // the first usable one of the "charset" list
  std::string collation;
  std::chrono::milliseconds timeout{0};  // connect; 0 = the driver's default
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  // Parameters the handle does not know itself, set as session variables on every connection.
  std::vector<std::pair<std::string, std::string>> system_vars;
};

// The last "@" ends the credentials (a password may hold "@" and ":"; the first ":" splits user
// and password). A malformed name is an error whose text begins with "invalid DSN: ".
std::expected<DsnConfig, base::Error> ParseDsn(std::string_view dsn);

}  // namespace db
