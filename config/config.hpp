#pragma once

// The configuration of the process: the record of config.yaml, loaded once at start-up and
// published; read-only afterwards. Thread-safe.
//
// Contract used by the rest of the service (this module may add to it, not change it):
//   std::shared_ptr<const config::Config> c = config::Data();  // never null after Publish
//   c->Apps, c->ServerTableName, c->RecycleTimeout, c->MainDB (optional section), ...
//   config::Publish(std::make_shared<const config::Config>(cfg));  // start-up and tests

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace config {

// The most event loops, and the most workers, a configuration may ask for.
inline constexpr std::uint32_t kMaxThreads = 256;

// Section `nacos`.
struct NacosSection {
  std::string NamesapceID;  // key namespaceid
  std::string IP;           // key ip
  std::uint64_t Port = 0;   // key port
};

// Section `maindb`.
struct DatabaseSection {
  std::string Host;
  std::string Port;
  std::string Dbname;
  std::string User;
  std::string Pass;
  std::string Charset;
  std::int64_t MaxIdleConnection = 0;  // key max_idle
  std::int64_t MaxConnection = 0;      // key max_conn
  // Seconds a read from or a write to the server may take before the statement fails; 0 means
  // the default of 30.
  std::int64_t ReadTimeout = 0;   // key read_timeout
  std::int64_t WriteTimeout = 0;  // key write_timeout
};

// Section `center`: the center link's settings.
struct CenterSection {
  std::string IP;
  std::int64_t Port = 0;
  std::string Name;
  std::uint32_t Version = 0;
  std::int64_t Timeout = 0;
  std::string Password;
  std::int64_t TCPReadBufSize = 0;     // key tcp_read_buf_size
  std::int64_t TCPWriteBufSize = 0;    // key tcp_write_buf_size
  std::int64_t ConnectRetryCount = 0;  // key connect_retry_count
};

struct Config {
  std::int8_t LogLevel = 0;         // key loglevel
  std::string Name;                 // key name
  std::string Port;                 // key port
  std::string HTTPPort;             // key httpport
  std::string ServerTableName;      // key server_table_name
  std::int64_t RecycleTimeout = 0;  // key recycle_timeout; 0 becomes 15 at start-up
  // The runtime: event loops (key io_threads; 0: one per CPU the process may run on) and
  // workers for blocking work (key workers; 0: as many as the loops, at least 2).
  std::uint32_t IOThreads = 0;
  std::uint32_t Workers = 0;
  std::optional<NacosSection> Nacos;
  std::optional<DatabaseSection> MainDB;  // key maindb
  std::optional<CenterSection> Center;
  std::map<std::string, std::string> Apps;  // application name -> name prefix
  // The administration port's key: when set, every path but /healthz, /readyz, /metrics and
  // /version asks for "Authorization: Bearer <key>". Given inline (key http_token) or as the
  // first line of a file that others cannot read (key http_token_file, read by Load into
  // HTTPToken). Empty: the port asks for none. A secret: never logged nor shown.
  std::string HTTPToken;      // key http_token
  std::string HTTPTokenFile;  // key http_token_file
};

// The published record; an empty Config before anything was published.
std::shared_ptr<const Config> Data();

// Publishes a record atomically: readers see the old one or the new one, whole.
void Publish(std::shared_ptr<const Config> cfg);

// The working directory followed by "/", or empty when it cannot be determined.
std::string RootDir();

// False only when the file system says that the path does not exist; any other failure of the
// status query counts as existing.
bool FileIsExist(const std::string& path);

// Decodes YAML text into target by key. Values that do not fit their field fail the whole decode
// and leave target unchanged; unknown keys are ignored.
base::Error Unmarshal(std::string_view text, Config& target);

// Decodes the bytes of a configuration file into target as LoadConfigByFile does, publishing
// nothing: "failed to unmarshal file content: ..." when they do not decode (target unchanged).
base::Error UnmarshalFileContent(std::string_view content, Config& target);

// Reads the whole file, decodes it into target and publishes a copy of target. On failure
// nothing is published: "failed to read config file: ..." or "failed to unmarshal file
// content: ...". Only a regular file (or a link to one) is read: a FIFO, socket or device is
// refused before anything waits on it. A directory fails its read.
base::Error LoadConfigByFile(const std::string& fileName, Config& target);

// The settings the service cannot run with, each as "key: reason", joined by "; "; empty when
// there is none. Refused: a port that is not a number from 1 to 65535 (`port` always,
// `httpport` unless empty, `maindb.port` when `maindb.host` is set, `nacos.port` and
// `center.port` when their section is present), `io_threads` or `workers` above
// kMaxThreads, and negative sizes, counts and time-outs.
base::Error Check(const Config& cfg);

// The first line of the secret file `path` (without its line end), for the setting `key`. Refused,
// each as "<key>: <reason>" naming the path and never the content: a file others may read, one
// that is not a regular file, one that cannot be read, one past 64 KiB, an empty first line.
std::expected<std::string, base::Error> ReadSecretFile(std::string_view key,
                                                       const std::string& path);

// True when `token` holds no blank and no control character, as a Bearer key must (an empty one
// fits).
bool TokenFits(std::string_view token);

// Reads `http_token_file` into HTTPToken when it is set; the refusals of ReadSecretFile, and of a
// first line holding a blank or a control character.
base::Error LoadHTTPToken(Config& cfg);

// Loads rootDir + "config.yaml" into an empty record, checks it, reads the secret files
// (LoadHTTPToken), completes its defaults, publishes it, sets the log threshold and logs the
// recycle timeout. A record that Check or a secret file refuses is not published: "invalid
// config file: ...".
base::Error Load(const std::string& rootDir);

// The start-up load: prints the working directory, then Load(RootDir()). A failure stops the
// process with its text on standard error and exit status 2. Called once, first thing in main.
void Init();

}  // namespace config
