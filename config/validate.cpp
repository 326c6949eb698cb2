/*
 * Gathers what can be said about a configuration text as a list of problems, errors and warnings
 * alike, without stopping at the first. Validate decodes the text into a fresh Config and, if that
 * works, runs the checks on the record, on its secret files and on the keys of the text. Decoding
 * drops unknown keys, so UnknownKeys parses the text again and compares the keys with the lists
 * below. Each check appends to a shared list, and FormatProblem turns one entry into a line of
 * output.
 */
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/shared.hpp"

// What --check-config tells an operator about a file, beyond what stops the start-up.

namespace config {

using detail::Quoted;

namespace {

// Every key a field reads, by section. `apps` holds the file's own names.
constexpr std::string_view kTopKeys[] = {"loglevel", "name", "port", "httpport",
                                         "server_table_name", "recycle_timeout", "io_threads",
                                         "workers", "nacos", "maindb", "center", "apps",
                                         // The admin port's key, read by the HTTP administration.
                                         "http_token", "http_token_file"};
// Has to match the keys compared in DecodeNacos. One that is read there but absent here would be
// reported as ignored although it takes effect.
constexpr std::string_view kNacosKeys[] = {"namespaceid", "ip", "port"};
// The same keys as in DecodeDatabase.
constexpr std::string_view kDatabaseKeys[] = {
    "host",    "port",     "dbname",   "user",         "pass",         "pass_file",
    "charset", "max_idle", "max_conn", "read_timeout", "write_timeout"};
// The same keys as in DecodeCenter.
constexpr std::string_view kCenterKeys[] = {"ip",
                                            "port",
                                            "name",
                                            "version",
                                            "timeout",
                                            "password",
                                            "password_file",
                                            "tcp_read_buf_size",
                                            "tcp_write_buf_size",
                                            "connect_retry_count"};

// The number of single-character insertions, deletions and replacements that turn `a` into `b`.
// Swapped letters count as two: "prot" is 2 away from "port". One row of the table is kept, where
// row[j] is the distance from the part of `a` read so far to the first j characters of `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` holds the previous row's value at j - 1, which the row has already overwritten by
    // the time it is needed. That is why `above` is saved before each write.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// `known` must not be empty, as front() is read at once. On a tie the earlier name wins. There is
// no upper limit on the distance, so even a key unlike all of them gets a suggestion; "prt" among
// the nacos keys gives "port" at distance 1.
std::string_view Nearest(std::string_view key, std::span<const std::string_view> known) {
  std::string_view best = known.front();
  std::size_t best_distance = EditDistance(key, best);
  for (const std::string_view k : known) {
    const std::size_t d = EditDistance(key, k);
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// Looks at one level of the map only, so UnknownKeys calls it again for each section. `prefix` is
// empty at the top and "nacos." or the like below, and goes before both the key and the
// suggestion.
void Unknown(const YAML::Node& map, const std::string& prefix,
             std::span<const std::string_view> known, std::vector<Problem>& out) {
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) {
      continue;
    }
    const std::string& key = kv.first.Scalar();
    if (std::find(known.begin(), known.end(), key) != known.end()) {
      continue;
    }
    // An empty key, or one with control characters, is shown quoted: one line whatever it holds.
    const bool plain = !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and keys with
      // UTF-8 letters would count as control characters.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    out.push_back(
        {Problem::Severity::Warning, prefix + (plain ? key : Quoted(key)),
         fmt::format("unknown key, ignored; did you mean {}{}?", prefix, Nearest(key, known)),
         kv.first.Mark().line + 1});
  }
}

// Whether some name starts with both prefixes, each read as a LIKE pattern (`_` one character,
// `%` any run) as the names query does; ASCII letters compared without case, as MySQL's default
// collation does.
bool PrefixesOverlap(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A % settles it: a name made of the other prefix followed by the rest of this one matches
    // both. "a%b" and "axc" share "axcb".
    if (a[i] == '%' || b[i] == '%') {
      return true;
    }
    if (a[i] != '_' && b[i] != '_' && lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  // The shorter prefix has run out without a conflict, and whatever follows it is free. So "bot"
  // overlaps "BOT_a", and an empty prefix overlaps everything.
  return true;
}

// Checks each prefix by itself first and then against the others.
void Apps(const Config& cfg, std::vector<Problem>& out) {
  using S = Problem::Severity;
  if (cfg.Apps.empty()) {
    out.push_back({S::Error, "apps", "empty: no application has names to hand out"});
    return;
  }
  for (const auto& [app, prefix] : cfg.Apps) {
    const std::string key = "apps." + app;
    if (prefix.empty()) {
      out.push_back({S::Error, key, "empty prefix: it would take every name of the table"});
      continue;
    }
    if (prefix.find_first_of("%_") != std::string::npos) {
      out.push_back(
          {S::Warning, key,
           fmt::format("prefix {} holds the LIKE wildcard % or _, which the names query reads as "
                       "a pattern",
                       Quoted(prefix))});
    }
  }
  for (auto a = cfg.Apps.begin(); a != cfg.Apps.end(); ++a) {
    // Starting after `a` visits each pair once, so three applications give three comparisons, and
    // an overlap is reported under the one that comes first in the map.
    for (auto b = std::next(a); b != cfg.Apps.end(); ++b) {
      // Empty prefixes are left out because they already have their own error and would overlap
      // with every other one.
      if (a->second.empty() || b->second.empty() || !PrefixesOverlap(a->second, b->second)) {
        continue;
      }
      out.push_back({S::Warning, "apps." + a->first,
                     fmt::format("prefix {} overlaps {} of apps.{}: a name may match both",
                                 Quoted(a->second), Quoted(b->second), b->first)});
    }
  }
}

// Reports settings that are missing though the decoding accepts their absence.
void Required(const Config& cfg, std::vector<Problem>& out) {
  using S = Problem::Severity;
  if (cfg.Name.empty()) {
    out.push_back({S::Error, "name", "missing: the RPC service is registered and called under it"});
  }
  if (!cfg.Nacos) {
    out.push_back({S::Error, "nacos", "missing: the RPC endpoint is registered in Nacos"});
  }
  if (!cfg.Center) {
    out.push_back({S::Error, "center", "missing: the service registers on the center server"});
  }
  if (cfg.ServerTableName.empty()) {
    out.push_back({S::Error, "server_table_name", "missing: the names are read from this table"});
  }
  // The database host is asked for only when there are applications whose names it holds. Testing
  // MainDB first keeps an absent section from being dereferenced.
  if (!cfg.Apps.empty() && (!cfg.MainDB || cfg.MainDB->Host.empty())) {
    out.push_back({S::Error, "maindb.host", "missing: the applications' names are read there"});
  }
  if (cfg.RecycleTimeout < 0) {
    out.push_back({S::Warning, "recycle_timeout",
                   fmt::format("{} is negative: every name handed out goes back at once",
                               cfg.RecycleTimeout)});
  }
}

}  // namespace

std::string FormatProblem(const Problem& p) {
  std::string line = p.severity == Problem::Severity::Error ? "error: " : "warning: ";
  if (!p.key.empty()) {
    line += p.key + ": ";
  }
  line += p.text;
  if (p.line > 0) {
    line += fmt::format(" (line {})", p.line);
  }
  return line;
}

// Returns nothing for a text that does not parse or is not a map, since DecodeProblems reports the
// former and refuses the latter unless it is empty.
std::vector<Problem> UnknownKeys(std::string_view text) {
  std::vector<Problem> out;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return out;
  }
  if (!root.IsMap()) {
    return out;
  }
  Unknown(root, "", kTopKeys, out);
  const auto section = [&](const char* name, std::span<const std::string_view> known) {
    const YAML::Node s = root[name];
    // A section that is absent, null or of another type has no keys to look at.
    if (s.IsMap()) {
      Unknown(s, std::string(name) + ".", known, out);
    }
  };
  section("nacos", kNacosKeys);
  section("maindb", kDatabaseKeys);
  section("center", kCenterKeys);
  // The top level is searched before the sections, so the list is sorted back into file order.
  // Keys on the same line keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  return out;
}

// `dir` is the folder that relative paths of secret files are taken from. An empty result means
// that none of the checks had anything to say, not even a warning.
std::vector<Problem> Validate(std::string_view text, const std::string& dir) {
  Config cfg;
  std::vector<Problem> out = DecodeProblems(text, cfg);
  if (!out.empty()) {
    // The record stays empty: what follows would only restate the missing keys.
    for (Problem& p : UnknownKeys(text)) {
      out.push_back(std::move(p));
    }
    return out;
  }
  const auto add = [&out](std::vector<Problem> more) {
    for (Problem& p : more) {
      out.push_back(std::move(p));
    }
  };
  add(CheckProblems(cfg));
  Required(cfg, out);
  Apps(cfg, out);
  // SecretProblems fills the empty secrets of `cfg` from their files. Running it after the other
  // checks lets them see the record as the text gave it.
  add(SecretProblems(cfg, dir));
  add(UnknownKeys(text));
  return out;
}

}  // namespace config
