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
#include <vector>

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
  // A file whose first line is the password, instead of `pass`; relative to the configuration
  // file's folder. Read at start-up into Pass; refused when others may read it.
  std::string PassFile;  // key pass_file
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
  std::string PasswordFile;            // key password_file: as maindb.pass_file, for Password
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
  // first line of a file that others cannot read (key http_token_file, relative to the
  // configuration file's folder, read by Load into HTTPToken). Empty: the port asks for none. A
  // secret: never logged nor shown.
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

// A mistake in a configuration file, named by its key ("maindb.port"; empty when the file does
// not parse at all). An error stops the service from starting; a warning is something it runs
// with that is likely not what was meant.
struct Problem {
  enum class Severity { Error, Warning };
  Severity severity = Severity::Error;
  std::string key;
  std::string text;
  int line = 0;  // of the value in the file, when known
};

// "error: KEY: text" or "warning: KEY: text", with " (line N)" when the line is known.
std::string FormatProblem(const Problem& p);

// Decodes YAML text into target as Unmarshal does, with every value that does not fit apart.
std::vector<Problem> DecodeProblems(std::string_view text, Config& target);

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
// kMaxThreads, negative sizes, counts and time-outs, a secret given both inline and as a file
// (`maindb.pass` and `pass_file`, `center.password` and `password_file`, `http_token` and
// `http_token_file`) and an `http_token` holding a blank or a control character. The secret
// files themselves are SecretProblems' to read.
base::Error Check(const Config& cfg);

// Keys the file has that no field reads (section keys as "maindb.passwd"), each a warning that
// names the nearest known key; empty for text that does not parse. Names under `apps` are the
// file's own.
std::vector<Problem> UnknownKeys(std::string_view text);

// Everything wrong with the configuration text, errors and warnings, in file order where it can
// tell, for an operator: what does not decode, what Check refuses, sections and keys the
// service needs, applications and their prefixes, secret files (`dir` is the folder relative
// paths start from) and unknown keys. Touches nothing but the secret files' status and content.
std::vector<Problem> Validate(std::string_view text, const std::string& dir);

// The check of --check-config: prints one line per problem of the file at `path` on standard
// output and returns the exit status, 0 when there is no error (warnings alone pass), 2
// otherwise (an unreadable file included).
int CheckFile(const std::string& path);

// The first line of the secret file `path` (without its line end), for the setting `key`.
// Refused, as an error under `key` whose text names the path and never the content: a file that
// is not a regular file, one that others than its owner and group may read, one that cannot be
// read, one past 64 KiB, an empty first line. A FIFO is refused, never waited on.
std::expected<std::string, Problem> ReadSecretFile(std::string_view key, const std::string& path);

// True when `token` holds no blank and no control character, as a Bearer key must (an empty one
// fits).
bool TokenFits(std::string_view token);

// The secrets kept in files (maindb.pass_file, center.password_file, http_token_file), each
// read by ReadSecretFile into its field (Pass, Password, HTTPToken) unless the inline key is set
// as well, which Check refuses; relative paths start from `dir`. Each file that cannot be used is
// an error naming its key, and so is a key file whose first line holds a blank or a control
// character. No text holds a secret.
std::vector<Problem> SecretProblems(Config& cfg, const std::string& dir);

// The whole content of a configuration file, or "failed to read config file: ...". Only a
// regular file (or a link to one) is read.
base::Error ReadFileContent(const std::string& fileName, std::string& content);

// Check's refusals one by one, each an error.
std::vector<Problem> CheckProblems(const Config& cfg);

// Loads rootDir + "config.yaml" into an empty record, checks it, reads the secret files
// (SecretProblems, from the file's folder), completes its defaults, publishes it, sets the log
// threshold and logs the recycle timeout. A record that Check or a secret file refuses is not
// published: "invalid config file: ...".
base::Error Load(const std::string& rootDir);

// Load of the file at `path` instead of the one in a directory.
base::Error LoadFile(const std::string& path);

// The file a start-up reads: `file` as given when absolute, else RootDir() followed by it.
std::string ConfigPath(const std::string& file);

// The start-up load: prints the working directory, then LoadFile(ConfigPath(file)). A failure
// stops the process with its text on standard error and exit status 2. Called once, first thing
// in main.
void Init(const std::string& file = "config.yaml");

}  // namespace config
