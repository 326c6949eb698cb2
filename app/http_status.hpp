#pragma once

// What "/status" and "/readyz" of the administration port say, apart from the sockets: a plain
// record of the pool, the links and the process, filled by the caller from the probes, and the
// answers made from it: one JSON document, one self-contained HTML page (no script, no external
// asset), and the readiness with its reasons. Pure functions; no secret ever enters the record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::status {

using SystemTime = std::chrono::system_clock::time_point;

// A used name and why it is used.
struct UsedName {
  enum class State {
    kAssigning,  // handed out, waiting for its server to join until `deadline`
    kJoined,     // confirmed by its server's join
    kMarked,     // marked by the center (a handshake of a server already on the platform, or a
                 // join of a server whose name was not handed out)
    kUsed,       // used for another reason (a reload kept it)
  };
  std::uint32_t ID = 0;
  std::string Name;
  State state = State::kUsed;
  SystemTime since{};     // kAssigning: when it was handed out
  SystemTime deadline{};  // kAssigning: when it goes back to the pool without a join
};

struct AppStatus {
  std::string app;
  std::string prefix;
  std::size_t total = 0;
  std::size_t free = 0;
  std::size_t used = 0;       // used, being assigned included
  std::size_t assigning = 0;  // being assigned
  std::vector<UsedName> names;
};

struct CenterStatus {
  bool up = false;          // the connection is open
  bool registered = false;  // the registration was answered with success
  std::optional<std::chrono::milliseconds> keepalive_rtt;  // of the last answered keep-alive
};

struct NacosStatus {
  bool registered = false;          // the endpoint is registered
  bool last_beat_answered = false;  // the last heartbeat (or the registration) was answered
  std::uint64_t beats_failed = 0;
};

// The configuration as it may be shown: addresses, names and sizes, never a password or a key.
struct ConfigSummary {
  std::string name;
  std::string port;
  std::string httpport;
  std::string server_table_name;
  std::int64_t recycle_timeout = 0;  // seconds
  int loglevel = 0;                  // the threshold in force
  std::string nacos;                 // "ip:port (namespace id)"; empty without the section
  std::string maindb;                // "host:port/dbname"; empty without a database
  std::string center;                // "ip:port as name"; empty without the section
  bool http_token = false;           // the port asks for a key
};

struct Report {
  std::string version;  // the build line
  SystemTime started{};
  SystemTime now{};
  bool loaded = false;  // the names were loaded once
  bool stopping = false;
  ConfigSummary config;
  CenterStatus center;
  NacosStatus nacos;
  std::vector<AppStatus> apps;  // in application order; only the asked one with ?app=
};

// What a caller of the record asks for.
struct Query {
  std::optional<std::string> app;  // only this application; none: every one
  bool apps = true;                // false: the links and the process only (for /readyz)
};

// The text of a state in the JSON and on the page: "assigning", "joined", "marked", "used".
std::string_view StateText(UsedName::State s);

// RFC 3339 in UTC with milliseconds: "2027-01-01T21:10:26.123Z".
std::string TimeText(SystemTime t);

// The JSON document: version, start time, up time, configuration summary, links, and per
// application its counts and every used name with its ID and state, one name per line
// (100,000 used names: 6 MB in about 25 ms).
std::string JSON(const Report& r);

// The page for a browser: per application a bar of free, used and being-assigned names with the
// figures, the links' state, and the `slowest` pending offers that have waited longest.
std::string HTML(const Report& r, std::size_t slowest = 10);

// Ready: names loaded, registered on the center (its connection up) and in Nacos, the last beat
// answered, and not stopping. Otherwise the reasons, one per line.
struct Readiness {
  bool ready = false;
  std::string reasons;
};
Readiness Ready(const Report& r);

// The value of `key` in a query or a form ("app=game&x=1"), percent-decoded; none when absent.
std::optional<std::string> FormValue(std::string_view form, std::string_view key);

}  // namespace app::status
