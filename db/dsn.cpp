/*
 * Turns a data source name into a DsnConfig, cutting from the outside in. ParseDsn splits at the
 * last slash, takes the credentials off the left part, settles the network and hands the address
 * to ParseAddress, then unescapes the database name and hands the text after "?" to ParseParams.
 * Both helpers write into the same DsnConfig, whose initial values stay wherever the name is
 * silent. The first error ends the parse and is returned in place of the half-filled config.
 */
#include "db/dsn.hpp"

#include <charconv>
#include <optional>

namespace db {
namespace {

base::Error Invalid(std::string_view what) {
  return base::Error("invalid DSN: " + std::string(what));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL unescaping: "%XY" is a byte; in parameters "+" is a blank.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank = true) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two digits must follow the "%": in "%4" i + 2 equals the size 2, so the text is refused
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A duration in the usual short form: "30s", "1.5s", "500ms", "2m", "1h", "10us", "0".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  // Zero is the one number accepted without a unit; "5" ends with an empty unit below and is
  // refused.
  if (s == "0") return std::chrono::milliseconds(0);
  double total_ms = 0;
  bool any = false;
  // Each round takes one number and its unit and adds them up, so "1m30s" gives 60000 + 30000 =
  // 90000 ms. A sign is neither digit nor dot, so "-5s" fails at n == 0.
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, v);
    // The whole run must be one number: "1.2.3s" stops at the second dot and is refused.
    if (ec != std::errc() || ptr != s.data() + n) return std::nullopt;
    s.remove_prefix(n);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    if (unit == "h") {
      scale = 3600e3;
    } else if (unit == "m") {
      scale = 60e3;
    } else if (unit == "s") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s") {
      scale = 1e-3;
    } else if (unit == "ns") {
      scale = 1e-6;
    } else {
      return std::nullopt;
    }
    total_ms += v * scale;
    any = true;
  }
  if (!any) return std::nullopt;
  auto ms = static_cast<long long>(total_ms);
  // The cast drops the fraction, so "10us" (0.01 ms) would become 0, which means the driver's
  // default. It is raised to 1 ms to remain a time-out.
  if (ms == 0 && total_ms > 0) ms = 1;
  return std::chrono::milliseconds(ms);
}

// ASCII letters, digits and "_" only, and at least one of them; a leading digit is allowed.
// Charsets, collations and the names of session variables must pass it.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Error ParseAddress(std::string_view addr, DsnConfig& cfg) {
  // For "unix" the whole address is the socket path, taken as written, so colons in it have no
  // meaning.
  if (cfg.net == "unix") {
    cfg.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    return {};
  }
  if (addr.empty()) return {};
  std::string_view host;
  std::string_view port;
  // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:3308" gives host "::1"
  // and rest ":3308". The port may be left out, but a colon with nothing after it is an error.
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos)
      return Invalid("missing ']' in address " + std::string(addr));
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid("bad address " + std::string(addr));
      port = rest.substr(1);
      if (port.empty()) return Invalid("missing port in address " + std::string(addr));
    }
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      host = addr;
    } else {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
      // Splitting "a:b:1" at the last colon leaves "a:b" as host; a host that still has a colon
      // needs brackets.
      if (host.find(':') != std::string_view::npos) {
        return Invalid("too many colons in address " + std::string(addr));
      }
      if (port.empty()) return Invalid("missing port in address " + std::string(addr));
    }
  }
  // An empty host keeps the default, so ":3307" changes the port alone.
  if (!host.empty()) cfg.host = std::string(host);
  if (!port.empty()) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The ptr test refuses trailing text such as "33x". As v is unsigned, from_chars takes no
    // minus sign and "-1" fails too.
    if (ec != std::errc() || ptr != port.data() + port.size() || v == 0 || v > 65535) {
      return Invalid("bad port " + std::string(port) + " in address " + std::string(addr));
    }
    cfg.port = v;
  }
  return {};
}

base::Error ParseParams(std::string_view params, DsnConfig& cfg) {
  while (!params.empty()) {
    auto amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // Empty pairs, as from "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Invalid("parameter " + std::string(pair) + " has no value");
    }
    // Unescaping comes after the cuts at "&" and "=", so a value can hold these characters as
    // "%26" and "%3D".
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(pair.substr(eq + 1));
    if (!key || !value) return Invalid("bad escape in parameter " + std::string(pair));
    if (*key == "charset") {
      // A list: the first one is used.
      auto comma = value->find(',');
      std::string first = value->substr(0, comma);
      // Only the first entry is checked and kept; an empty one, as in "charset=", is an error.
      if (!IsIdentifier(first)) return Invalid("bad charset " + *value);
      cfg.charset = first;
    } else if (*key == "collation") {
      if (!IsIdentifier(*value)) return Invalid("bad collation " + *value);
      cfg.collation = *value;
    } else if (*key == "timeout" || *key == "readTimeout" || *key == "writeTimeout") {
      auto d = ParseDuration(*value);
      if (!d) return Invalid("bad duration for " + *key + ": " + *value);
      (*key == "timeout"       ? cfg.timeout
       : *key == "readTimeout" ? cfg.read_timeout
                               : cfg.write_timeout) = *d;
    } else if (*key == "parseTime" || *key == "loc" || *key == "interpolateParams" ||
               *key == "allowNativePasswords" || *key == "clientFoundRows" ||
               *key == "columnsWithAlias" || *key == "maxAllowedPacket" ||
               *key == "checkConnLiveness" || *key == "rejectReadOnly") {
      // Known options that change nothing here, where every column is read as text.
    } else {
      if (!IsIdentifier(*key)) return Invalid("bad parameter name " + *key);
      // Pairs are appended in the order given and a repeated name is kept twice, whereas for the
      // fields above the last value wins.
      cfg.system_vars.emplace_back(*key, *value);
    }
  }
  return {};
}

}  // namespace

std::expected<DsnConfig, base::Error> ParseDsn(std::string_view dsn) {
  DsnConfig cfg;
  // The last slash is the separator, so passwords and socket paths may contain slashes. One in the
  // database name or a parameter must be written "%2F", or the cut would fall there.
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(Invalid("missing the slash separating the database name"));
  }
  std::string_view left = dsn.substr(0, slash);
  std::string_view right = dsn.substr(slash + 1);

  auto at = left.rfind('@');
  std::string_view location = left;
  if (at != std::string_view::npos) {
    std::string_view cred = left.substr(0, at);
    location = left.substr(at + 1);
    // User and password are taken literally, with no unescaping: "%41" stays three characters.
    auto colon = cred.find(':');
    if (colon == std::string_view::npos) {
      cfg.user = std::string(cred);
    } else {
      cfg.user = std::string(cred.substr(0, colon));
      cfg.password = std::string(cred.substr(colon + 1));
    }
  }

  std::string_view addr;
  auto paren = location.find('(');
  if (paren == std::string_view::npos) {
    // Without parentheses the whole location names the network, so "h:1" ends as an unknown
    // network, not as a host.
    if (!location.empty()) cfg.net = std::string(location);
  } else {
    // This check also guarantees that the length computed below can't wrap: for "tcp(h:1)" it is 8
    // - 3 - 2 = 3, giving "h:1".
    if (location.back() != ')') {
      return std::unexpected(
          Invalid("unterminated address in " + std::string(location) + " (missing ')')"));
    }
    cfg.net = std::string(location.substr(0, paren));
    if (cfg.net.empty()) cfg.net = "tcp";
    addr = location.substr(paren + 1, location.size() - paren - 2);
  }
  // Must come before ParseAddress, which treats every network but "unix" as tcp.
  if (cfg.net != "tcp" && cfg.net != "unix") {
    return std::unexpected(Invalid("unknown network " + cfg.net));
  }
  if (base::Error e = ParseAddress(addr, cfg)) return std::unexpected(e);

  auto q = right.find('?');
  std::string_view name = right.substr(0, q);
  // With false a "+" in the database name stays a plus instead of turning into a blank.
  auto unescaped = Unescape(name, false);
  if (!unescaped) return std::unexpected(Invalid("bad escape in database name"));
  cfg.dbname = *unescaped;
  if (q != std::string_view::npos) {
    if (base::Error e = ParseParams(right.substr(q + 1), cfg)) return std::unexpected(e);
  }
  return cfg;
}

}  // namespace db
