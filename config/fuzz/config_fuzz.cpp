// libFuzzer harness: the bytes of a config.yaml through the decoding and the check the process
// applies to the file it read. It never crashes, leaks or reads outside a buffer; a failed decode
// says so in the file's error text and leaves the record as it was, and a refusal of the decoded
// record stays on one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "config/config.hpp"

namespace {

auto Fields(const config::NacosSection& s) { return std::tie(s.NamesapceID, s.IP, s.Port); }
auto Fields(const config::DatabaseSection& s) {
  return std::tie(s.Host, s.Port, s.Dbname, s.User, s.Pass, s.Charset, s.MaxIdleConnection,
                  s.MaxConnection, s.ReadTimeout, s.WriteTimeout, s.PassFile);
}
auto Fields(const config::CenterSection& s) {
  return std::tie(s.IP, s.Port, s.Name, s.Version, s.Timeout, s.Password, s.TCPReadBufSize,
                  s.TCPWriteBufSize, s.ConnectRetryCount, s.PasswordFile);
}

template <class Section>
bool SameSection(const std::optional<Section>& a, const std::optional<Section>& b) {
  return a.has_value() == b.has_value() && (!a || Fields(*a) == Fields(*b));
}

bool Same(const config::Config& a, const config::Config& b) {
  return std::tie(a.LogLevel, a.Name, a.Port, a.HTTPPort, a.ServerTableName, a.RecycleTimeout,
                  a.IOThreads, a.Workers,
                  a.Apps) == std::tie(b.LogLevel, b.Name, b.Port, b.HTTPPort, b.ServerTableName,
                                      b.RecycleTimeout, b.IOThreads, b.Workers, b.Apps) &&
         SameSection(a.Nacos, b.Nacos) && SameSection(a.MainDB, b.MainDB) &&
         SameSection(a.Center, b.Center);
}

// A record with every field away from its zero value, so that a decode that touched it shows.
config::Config Filled() {
  config::Config c;
  c.LogLevel = -1;
  c.Name = "before";
  c.Port = "1";
  c.HTTPPort = "2";
  c.ServerTableName = "t";
  c.RecycleTimeout = 3;
  c.IOThreads = 4;
  c.Workers = 5;
  c.Nacos = config::NacosSection{"ns", "ip", 6};
  c.MainDB = config::DatabaseSection{"h", "p", "d", "u", "w", "c", 7, 8, 9, 10, "pf"};
  c.Center = config::CenterSection{"ip", 11, "n", 12, 13, "pw", 14, 15, 16, "pwf"};
  c.Apps = {{"app", "prefix"}};
  return c;
}

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const config::Config before = Filled();
  config::Config first = before;
  const base::Error err = config::UnmarshalFileContent(content, first);
  if (err) {
    Check(err.Text().starts_with("failed to unmarshal file content: "));
    Check(Same(first, before));
    return 0;
  }
  // A refusal is one line whatever the values hold.
  const std::string refused = config::Check(first).Text();
  Check(refused.find('\n') == std::string::npos && refused.find('\r') == std::string::npos);
  // Every unknown key is a warning that names it on one line.
  for (const config::Problem& p : config::UnknownKeys(content)) {
    const std::string line = config::FormatProblem(p);
    Check(p.severity == config::Problem::Severity::Warning && !p.key.empty() &&
          line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  }
  return 0;
}
