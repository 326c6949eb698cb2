/*
 * Holds a decoded record against the limits the service needs and turns each breach into an error
 * under its dotted key. CheckProblems feeds the fields in a fixed order to one Checker, which
 * collects refusals instead of stopping at the first, so an operator can mend them in one go.
 * Check joins that list into a single error. The record is only read, and no file is opened.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.hpp"
#include "config/shared.hpp"

// What a decoded configuration must hold before anything starts on it.

namespace config {

using detail::Quoted;

namespace {

// Takes digits only, so "+80", "-1" and " 80" fail, while leading zeros pass: "008080" counts up
// to 8080.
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
    // Leaving here keeps n at 65535 or less before each multiplication, so a text of any length
    // cannot overflow it: "4294967297" ends at 429496.
    if (n > 65535) {
      return false;
    }
  }
  return n >= 1 && n <= 65535;
}

// Gathers refusals in the order its methods are called, which becomes the order of the report. A
// passing value leaves no trace.
class Checker {
 public:
  std::vector<Problem>& problems() { return problems_; }

  // A port alone, or host and port: what follows the last colon must be the port. The host
  // part is the listener's to judge.
  void Address(std::string_view key, const std::string& value, std::string_view needed_by) {
    if (value.empty()) {
      // An empty needed_by marks the setting as optional, as for httpport; otherwise it names what
      // needs the port.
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

  // A template, so that a signed -1 is compared and printed as -1 instead of being converted to a
  // huge unsigned number.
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

  // A secret given inline or as a file, not both. Neither value is ever quoted.
  void OneSecret(std::string_view key, const std::string& value, std::string_view file_key,
                 const std::string& file) {
    if (!value.empty() && !file.empty()) {
      // The refusal goes under the file's key and names the inline one; both values stay out of
      // the text.
      Refuse(file_key, fmt::format("given beside {}: keep one of them", key));
    }
  }

  // The key of the administration port: one way of giving it, and a text that fits a header.
  void Token(const std::string& inline_token, const std::string& file) {
    OneSecret("http_token", inline_token, "http_token_file", file);
    // An empty inline token fits, so a record that names only a token file passes here.
    if (!TokenFits(inline_token)) {
      Refuse("http_token", "holds a blank or a control character");
    }
  }

  void Threads(std::string_view key, std::uint32_t value) {
    // Zero passes, as it asks for the default count.
    if (value > kMaxThreads) {
      Refuse(key, fmt::format("{} is more than {}", value, kMaxThreads));
    }
  }

 private:
  void Refuse(std::string_view key, const std::string& why) {
    problems_.push_back({Problem::Severity::Error, std::string(key), why});
  }

  std::vector<Problem> problems_;
};

}  // namespace

bool TokenFits(std::string_view token) {
  for (const char c : token) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return false;
    }
  }
  return true;
}

std::vector<Problem> CheckProblems(const Config& cfg) {
  Checker c;
  c.Address("port", cfg.Port, "the RPC service");
  c.Address("httpport", cfg.HTTPPort, "");
  c.Threads("io_threads", cfg.IOThreads);
  c.Threads("workers", cfg.Workers);
  if (cfg.MainDB) {
    const DatabaseSection& d = *cfg.MainDB;
    // Without a host the port is not looked at, but the limits below hold for any maindb section.
    if (!d.Host.empty()) {
      c.PortText("maindb.port", d.Port, "the database connection");
    }
    c.NotNegative("maindb.max_idle", d.MaxIdleConnection);
    c.NotNegative("maindb.max_conn", d.MaxConnection);
    c.NotNegative("maindb.read_timeout", d.ReadTimeout);
    c.NotNegative("maindb.write_timeout", d.WriteTimeout);
    c.OneSecret("maindb.pass", d.Pass, "maindb.pass_file", d.PassFile);
  }
  // A section without a port key has Port 0 and is refused; a missing section is not.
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
    c.OneSecret("center.password", s.Password, "center.password_file", s.PasswordFile);
  }
  c.Token(cfg.HTTPToken, cfg.HTTPTokenFile);
  // problems() returns a reference, so without the move the whole list would be copied.
  return std::move(c.problems());
}

base::Error Check(const Config& cfg) {
  const std::vector<Problem> problems = CheckProblems(cfg);
  if (problems.empty()) {
    return {};
  }
  std::vector<std::string> texts;
  for (const Problem& p : problems) {
    texts.push_back(fmt::format("{}: {}", p.key, p.text));
  }
  return base::Error(fmt::format("{}", fmt::join(texts, "; ")));
}

// Keeps a refused value on one line and unambiguous: a line break in it becomes \x0a, and a
// backslash of its own is doubled so it cannot pass for such an escape.
std::string detail::Quoted(std::string_view s) {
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

}  // namespace config
