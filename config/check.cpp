#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"

// What a decoded configuration must hold before anything starts on it.

namespace config {

namespace {

// The text in double quotes, with quotes, backslashes and control characters escaped, so that a
// value cannot break the line it is reported on.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool IsPort(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  unsigned n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) {
      return false;
    }
  }
  return n >= 1 && n <= 65535;
}

class Checker {
 public:
  const std::vector<std::string>& problems() const { return problems_; }

  // A port alone, or host and port: what follows the last colon must be the port. The host
  // part is the listener's to judge.
  void Address(std::string_view key, const std::string& value, std::string_view needed_by) {
    if (value.empty()) {
      if (!needed_by.empty()) {
        Refuse(key, fmt::format("empty, but {} needs a port from 1 to 65535", needed_by));
      }
      return;
    }
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) {
      if (!IsPort(value)) {
        Refuse(key, fmt::format("{} is not a port from 1 to 65535", Quoted(value)));
      }
    } else if (!IsPort(std::string_view(value).substr(colon + 1))) {
      Refuse(key, fmt::format("{} does not end in a port from 1 to 65535", Quoted(value)));
    }
  }

  // A port alone, given as text.
  void PortText(std::string_view key, const std::string& value, std::string_view needed_by) {
    if (value.empty()) {
      Refuse(key, fmt::format("empty, but {} needs a port from 1 to 65535", needed_by));
    } else if (!IsPort(value)) {
      Refuse(key, fmt::format("{} is not a port from 1 to 65535", Quoted(value)));
    }
  }

  template <class Int>
  void PortNumber(std::string_view key, Int value) {
    if (value < 1 || value > 65535) {
      Refuse(key, fmt::format("{} is not a port from 1 to 65535", value));
    }
  }

  void NotNegative(std::string_view key, std::int64_t value) {
    if (value < 0) {
      Refuse(key, fmt::format("{} is negative", value));
    }
  }

  // The key of the administration port: one way of giving it, and a text that fits a header.
  // The value itself is never quoted.
  void Token(const std::string& inline_token, const std::string& file) {
    if (!inline_token.empty() && !file.empty()) {
      Refuse("http_token_file", "set together with http_token; give one of them");
    }
    if (!TokenFits(inline_token)) {
      Refuse("http_token", "holds a blank or a control character");
    }
  }

  void Threads(std::string_view key, std::uint32_t value) {
    if (value > kMaxThreads) {
      Refuse(key, fmt::format("{} is more than {}", value, kMaxThreads));
    }
  }

 private:
  void Refuse(std::string_view key, const std::string& why) {
    problems_.push_back(fmt::format("{}: {}", key, why));
  }

  std::vector<std::string> problems_;
};

}  // namespace

bool TokenFits(std::string_view token) {
  for (const char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return false;
    }
  }
  return true;
}

base::Error Check(const Config& cfg) {
  Checker c;
  c.Address("port", cfg.Port, "the RPC service");
  c.Address("httpport", cfg.HTTPPort, "");
  c.Threads("io_threads", cfg.IOThreads);
  c.Threads("workers", cfg.Workers);
  if (cfg.MainDB) {
    const DatabaseSection& d = *cfg.MainDB;
    if (!d.Host.empty()) {
      c.PortText("maindb.port", d.Port, "the database connection");
    }
    c.NotNegative("maindb.max_idle", d.MaxIdleConnection);
    c.NotNegative("maindb.max_conn", d.MaxConnection);
    c.NotNegative("maindb.read_timeout", d.ReadTimeout);
    c.NotNegative("maindb.write_timeout", d.WriteTimeout);
  }
  if (cfg.Nacos) {
    c.PortNumber("nacos.port", cfg.Nacos->Port);
  }
  if (cfg.Center) {
    const CenterSection& s = *cfg.Center;
    c.PortNumber("center.port", s.Port);
    c.NotNegative("center.timeout", s.Timeout);
    c.NotNegative("center.tcp_read_buf_size", s.TCPReadBufSize);
    c.NotNegative("center.tcp_write_buf_size", s.TCPWriteBufSize);
    c.NotNegative("center.connect_retry_count", s.ConnectRetryCount);
  }
  c.Token(cfg.HTTPToken, cfg.HTTPTokenFile);
  if (c.problems().empty()) {
    return {};
  }
  return base::Error(fmt::format("{}", fmt::join(c.problems(), "; ")));
}

}  // namespace config
