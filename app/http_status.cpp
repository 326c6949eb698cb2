/*
 * Turns a status report into its JSON document, its HTML page and its readiness verdict, and
 * decodes the values of a query or form. Both renderers first call Ready, so the document, the
 * page and a readiness answer built from the same report agree. The report is only read, and ages
 * are measured against its own "now" rather than the clock, so one render is consistent in itself.
 * Both outputs are built by appending to one string; text from outside is escaped for the page,
 * and encoded or checked for the JSON. There is no shared mutable state.
 */
#include "app/http_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace app::status {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The cast drops the part below a millisecond, toward zero for negative durations too.
std::int64_t Millis(SystemTime::duration d) { return duration_cast<milliseconds>(d).count(); }

// "1.2 s", "350 ms", "3 min 5 s", "2 h 10 min": a duration as a person reads it.
std::string Span(SystemTime::duration d) {
  // A clock set back between two readings can make a duration negative; it reads as "0 ms".
  const std::int64_t ms = std::max<std::int64_t>(0, Millis(d));
  if (ms < 1000) {
    return fmt::format("{} ms", ms);
  }
  if (ms < 60'000) {
    return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
  }
  // From a minute up only whole seconds count: 185,900 ms gives 185 s, so "3 min 5 s".
  const std::int64_t s = ms / 1000;
  if (s < 3600) {
    return fmt::format("{} min {} s", s / 60, s % 60);
  }
  if (s < 86'400) {
    // % and / bind equally, left to right: 7,800 s leaves 600 s after the 2 full hours, and 600 /
    // 60 gives "2 h 10 min".
    return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  }
  return fmt::format("{} d {} h", s / 86'400, s % 86'400 / 3600);
}

// Text for an HTML element or a quoted attribute.
std::string Escape(std::string_view s) {
  std::string out;
  // Only a lower bound: each replaced character makes the text longer and the string may still
  // grow.
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      // One pass over the input, so the ampersand of an entity just written is not escaped again.
      // Escaping a text twice would, however, show the entities to the reader.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A number outside -1 to 5 is written as digits, so an unexpected level still shows up in the
// output.
std::string LevelText(int level) {
  switch (level) {
    case -1:
      return "debug";
    case 0:
      return "info";
    case 1:
      return "warn";
    case 2:
      return "error";
    case 3:
      return "dpanic";
    case 4:
      return "panic";
    case 5:
      return "fatal";
    default:
      return std::to_string(level);
  }
}

// The key is reported only as the http_token flag, never by its value; a field added to the
// summary must not carry a secret, since both outputs print it.
nlohmann::json ConfigJSON(const ConfigSummary& c) {
  return {{"name", c.name},
          {"port", c.port},
          {"httpport", c.httpport},
          {"server_table_name", c.server_table_name},
          {"recycle_timeout_s", c.recycle_timeout},
          {"loglevel", LevelText(c.loglevel)},
          {"nacos", c.nacos},
          {"maindb", c.maindb},
          {"center", c.center},
          {"http_token", c.http_token}};
}

// The pending offers of an application, those that have waited longest first.
std::vector<const UsedName*> Slowest(const AppStatus& a, std::size_t n) {
  // These point into a.names, so the result is valid only while that vector lives and is not
  // changed.
  std::vector<const UsedName*> pending;
  for (const UsedName& u : a.names) {
    if (u.state == UsedName::State::kAssigning) {
      pending.push_back(&u);
    }
  }
  // Capped at the number of pending names: the sort's middle iterator must not pass the end, and
  // the resize must not add null pointers.
  const std::size_t keep = std::min(n, pending.size());
  // Only the first `keep` places are put in order, which spares a full sort when many names are
  // pending and few are shown.
  std::partial_sort(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(keep),
                    pending.end(), [](const UsedName* x, const UsedName* y) {
                      // An earlier `since` means a longer wait. With offers handed out 4 s and 9 s
                      // ago and n = 1, the one of 9 s is kept. Equal times fall back to the ID, so
                      // the order does not change from one render to the next.
                      return x->since != y->since ? x->since < y->since : x->ID < y->ID;
                    });
  pending.resize(keep);
  return pending;
}

// A share of `total` as a CSS width, to a tenth of a percent.
std::string Percent(std::size_t part, std::size_t total) {
  // An empty pool would otherwise divide zero by zero and put a NaN in the style attribute.
  if (total == 0) {
    return "0%";
  }
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(total));
}

// Passed to fmt as an argument, never as part of a format string, so its braces need no doubling.
// The class names must match those written by LinksHTML, AppHTML and HTML; the bar segments and
// the legend take their colours from the same variables.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light;--free:#2e9d57;--used:#3b6fd1;--assigning:#e0a21b;--down:#c8362d}
*{box-sizing:border-box}
body{font:15px/1.45 "DejaVu Sans",system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330}
main{max-width:1000px;margin:0 auto;padding:20px 24px 40px}
h1{font-size:24px;margin:0 0 4px}h2{font-size:18px;margin:0 0 10px}
h3{font-size:14px;margin:14px 0 6px;color:#4b5566;text-transform:uppercase;letter-spacing:.04em}
.meta{color:#5b6475;margin:0 0 16px}
.card{background:#fff;border:1px solid #dde1e8;border-radius:8px;padding:14px 18px;margin:0 0 16px}
.ready{font-weight:bold;padding:2px 10px;border-radius:10px;color:#fff;background:var(--free)}
.notready{font-weight:bold;padding:2px 10px;border-radius:10px;color:#fff;background:var(--down)}
.reasons{margin:8px 0 0;color:var(--down)}
.links{display:flex;gap:16px}.links .card{flex:1;margin:0}
.ok{color:var(--free);font-weight:bold}.bad{color:var(--down);font-weight:bold}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:3px 10px 3px 0;border-bottom:1px solid #eceef2;font-variant-numeric:tabular-nums}
th{color:#5b6475;font-weight:normal}
.bar{display:flex;height:22px;border-radius:5px;overflow:hidden;background:#e6e8ec;margin:4px 0 8px}
.bar span{display:block;height:100%}
.seg-free{background:var(--free)}.seg-used{background:var(--used)}.seg-assigning{background:var(--assigning)}
.legend{display:flex;flex-wrap:wrap;gap:18px;margin:0;padding:0;list-style:none}
.legend li::before{content:"";display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:6px;vertical-align:-1px;background:#9aa3b2}
.legend .k-free::before{background:var(--free)}.legend .k-used::before{background:var(--used)}
.legend .k-assigning::before{background:var(--assigning)}
.legend .k-sum::before{display:none}
.figure{font-weight:bold}
.prefix{color:#5b6475;font-weight:normal;font-size:14px}
.none{color:#5b6475;margin:0}
)";

std::string LinksHTML(const Report& r) {
  // Inserts both texts unescaped, so pass literals only.
  const auto yes = [](bool b, std::string_view good, std::string_view bad) {
    return fmt::format("<span class=\"{}\">{}</span>", b ? "ok" : "bad", b ? good : bad);
  };
  // Without an answered keep-alive there is no figure at all; a 0 would read as a very fast link.
  std::string rtt = r.center.keepalive_rtt ? fmt::format("{} ms", r.center.keepalive_rtt->count())
                                           : std::string("none yet");
  return fmt::format(
      "<section class=\"links\">"
      "<div class=\"card\" id=\"link-center\"><h2>Center link</h2><table>"
      "<tr><th>connection</th><td data-figure=\"center-up\">{}</td></tr>"
      "<tr><th>registration</th><td data-figure=\"center-registered\">{}</td></tr>"
      "<tr><th>last keep-alive round trip</th><td data-figure=\"center-rtt\">{}</td></tr>"
      "</table></div>"
      "<div class=\"card\" id=\"link-nacos\"><h2>Nacos</h2><table>"
      "<tr><th>registration</th><td data-figure=\"nacos-registered\">{}</td></tr>"
      "<tr><th>last beat</th><td data-figure=\"nacos-beat\">{}</td></tr>"
      "<tr><th>beats failed</th><td data-figure=\"nacos-beats-failed\">{}</td></tr>"
      "</table></div></section>",
      yes(r.center.up, "up", "down"), yes(r.center.registered, "registered", "not registered"),
      Escape(rtt), yes(r.nacos.registered, "registered", "not registered"),
      yes(r.nacos.last_beat_answered, "answered", "not answered"), r.nacos.beats_failed);
}

std::string AppHTML(const AppStatus& a, SystemTime now, std::size_t slowest) {
  // `used` includes the names being assigned, so the bar needs them taken out: 3 used with 2 being
  // assigned leaves 1 confirmed. The min keeps the result at 0 instead of wrapping if `assigning`
  // is ever the larger.
  const std::size_t confirmed = a.used - std::min(a.used, a.assigning);
  const std::string app = Escape(a.app);
  // Numbered placeholders because several values appear twice, once in the bar's label and once in
  // the legend. Adding or moving an argument means checking every index.
  std::string out = fmt::format(
      "<section class=\"card app\" data-app=\"{0}\"><h2>{0} <span class=\"prefix\">prefix "
      "{1}</span></h2>"
      "<div class=\"bar\" role=\"img\" aria-label=\"{2} free, {3} used, {4} being assigned of "
      "{5}\">"
      "<span class=\"seg-free\" style=\"width:{6}\"></span>"
      "<span class=\"seg-used\" style=\"width:{7}\"></span>"
      "<span class=\"seg-assigning\" style=\"width:{8}\"></span></div>"
      "<ul class=\"legend\">"
      "<li class=\"k-free\">free <span class=\"figure\" data-figure=\"free\">{2}</span></li>"
      "<li class=\"k-used\">confirmed <span class=\"figure\" "
      "data-figure=\"confirmed\">{9}</span></li>"
      "<li class=\"k-assigning\">being assigned <span class=\"figure\" "
      "data-figure=\"assigning\">{4}</span></li>"
      "<li class=\"k-sum\">used <span class=\"figure\" data-figure=\"used\">{3}</span> of "
      "<span class=\"figure\" data-figure=\"total\">{5}</span></li></ul>",
      app, Escape(a.prefix), a.free, a.used, a.assigning, a.total, Percent(a.free, a.total),
      Percent(confirmed, a.total), Percent(a.assigning, a.total), confirmed);
  const auto pending = Slowest(a, slowest);
  out += "<h3>Slowest pending offers</h3>";
  if (pending.empty()) {
    out += "<p class=\"none\">No name is waiting for its server.</p>";
  } else {
    out +=
        "<table class=\"pending\"><tr><th>ID</th><th>name</th><th>handed out</th>"
        "<th>waiting</th><th>back to the pool in</th></tr>";
    for (const UsedName* u : pending) {
      // A deadline already reached says "due", since Span would turn the negative rest into "0
      // ms".
      out += fmt::format(
          "<tr data-pending=\"{0}\"><td>{0}</td><td>{1}</td><td>{2}</td><td>{3}</td>"
          "<td>{4}</td></tr>",
          u->ID, Escape(u->Name), TimeText(u->since), Span(now - u->since),
          u->deadline > now ? Span(u->deadline - now) : std::string("due"));
    }
    out += "</table>";
  }
  out += "</section>";
  return out;
}

}  // namespace

// No default label, so a compiler that checks switches can point out a state added later. kUsed,
// and any value outside the enumeration, ends at the last return.
std::string_view StateText(UsedName::State s) {
  switch (s) {
    case UsedName::State::kAssigning:
      return "assigning";
    case UsedName::State::kJoined:
      return "joined";
    case UsedName::State::kMarked:
      return "marked";
    case UsedName::State::kUsed:
      break;
  }
  return "used";
}

std::string TimeText(SystemTime t) {
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 as well, which keeps the fraction within 0 to 999: -1 ms
  // gives second -1 and fraction 999, where plain division would give second 0 and fraction -1.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const std::int64_t frac = ms - static_cast<std::int64_t>(secs) * 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Works in two parts: the fixed fields go through a JSON tree, then "apps" is appended as text, so
// every brace, comma and quote of that part is this function's own duty.
std::string JSON(const Report& r) {
  // Names and prefixes come from the database and the file: invalid UTF-8 is replaced, never
  // a failed answer.
  const auto dump = [](const nlohmann::json& j) {
    // -1 asks for the compact form on one line and `false` leaves non-ASCII text as UTF-8. The
    // library's default handler would throw on an invalid byte; this one writes U+FFFD in its
    // place.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const Readiness ready = Ready(r);
  nlohmann::json center = {{"up", r.center.up}, {"registered", r.center.registered}};
  // A default-made json value is null, which tells "not measured yet" from a round trip of 0 ms.
  center["keepalive_rtt_ms"] =
      r.center.keepalive_rtt ? nlohmann::json(r.center.keepalive_rtt->count()) : nlohmann::json();
  const nlohmann::json doc = {
      {"version", r.version},
      {"started", TimeText(r.started)},
      {"uptime_s", std::max<std::int64_t>(0, Millis(r.now - r.started)) / 1000},
      {"ready", ready.ready},
      {"loaded", r.loaded},
      {"config", ConfigJSON(r.config)},
      {"center", std::move(center)},
      {"nacos",
       {{"registered", r.nacos.registered},
        {"last_beat_answered", r.nacos.last_beat_answered},
        {"beats_failed", r.nacos.beats_failed}}},
  };
  // The used names are written one per line without a tree of their own: a pool with 100,000
  // of them answers in tens of milliseconds, not hundreds.
  std::string out = dump(doc);
  // Works because the compact dump of an object ends in exactly that brace. The tree is never
  // empty, so the comma that follows is valid.
  out.pop_back();  // the closing brace
  out += ",\n\"apps\":[";
  for (std::size_t i = 0; i < r.apps.size(); ++i) {
    const AppStatus& a = r.apps[i];
    std::string head = dump({{"app", a.app},
                             {"prefix", a.prefix},
                             {"total", a.total},
                             {"free", a.free},
                             {"used", a.used},
                             {"assigning", a.assigning}});
    // The application's object is reopened the same way, to take "names" as its last member.
    head.pop_back();
    // The separator goes before each element but the first, so no comma is left at the end of the
    // array.
    out += i == 0 ? "\n" : ",\n";
    out += head;
    out += ",\"names\":[";
    for (std::size_t k = 0; k < a.names.size(); ++k) {
      const UsedName& n = a.names[k];
      out += k == 0 ? "\n" : ",\n";
      out += "{\"id\":";
      out += std::to_string(n.ID);
      out += ",\"name\":";
      // Most names are plain ASCII and go as they are; any other goes through the encoder.
      if (std::all_of(n.Name.begin(), n.Name.end(),
                      [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
        // A byte of 0x80 or above fails the test whether char is signed (it is negative) or
        // unsigned (it is above 0x7e). An empty name passes and is written as "".
        out += '"';
        out += n.Name;
        out += '"';
      } else {
        // The dump of a string brings its own quotes and escapes.
        out += dump(n.Name);
      }
      out += ",\"state\":\"";
      // Needs no escaping as long as StateText returns plain words.
      out += StateText(n.state);
      out += '"';
      // The times are written for this state alone; in the others they may be unset and would show
      // as 1970.
      if (n.state == UsedName::State::kAssigning) {
        fmt::format_to(std::back_inserter(out),
                       ",\"since\":\"{}\",\"deadline\":\"{}\",\"waited_ms\":{}", TimeText(n.since),
                       TimeText(n.deadline), std::max<std::int64_t>(0, Millis(r.now - n.since)));
      }
      out += '}';
    }
    out += "]}";
  }
  // Closes the array and the document whose brace was removed above; with no application the array
  // is simply empty.
  out += "\n]}\n";
  return out;
}

// `slowest` limits the pending offers of each application, not of the whole page.
std::string HTML(const Report& r, std::size_t slowest) {
  const Readiness ready = Ready(r);
  std::string out = fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>moxname status: {0}</title><style>{1}</style></head><body><main>"
      "<h1>moxname <span class=\"prefix\">{0}</span> <span class=\"{2}\" "
      "id=\"readiness\">{3}</span></h1>",
      Escape(r.config.name), kStyle, ready.ready ? "ready" : "notready",
      ready.ready ? "ready" : "not ready");
  if (!ready.ready) {
    out += fmt::format("<p class=\"reasons\" id=\"reasons\">{}</p>", Escape(ready.reasons));
  }
  out += fmt::format("<p class=\"meta\">{} · started {} · up {}</p>", Escape(r.version),
                     TimeText(r.started), Span(r.now - r.started));
  out += LinksHTML(r);
  out += "<h2 style=\"margin-top:20px\">Names</h2>";
  if (r.apps.empty()) {
    out += "<p class=\"card none\">No application.</p>";
  }
  for (const AppStatus& a : r.apps) {
    out += AppHTML(a, r.now, slowest);
  }
  const ConfigSummary& c = r.config;
  // Among the texts here only an empty database address becomes "none"; any other empty one leaves
  // a blank cell.
  out += fmt::format(
      "<section class=\"card\"><h2>Configuration</h2><table>"
      "<tr><th>RPC port</th><td>{}</td></tr><tr><th>HTTP port</th><td>{}</td></tr>"
      "<tr><th>server table</th><td>{}</td></tr><tr><th>recycle time-out</th><td>{} s</td></tr>"
      "<tr><th>log level</th><td>{}</td></tr><tr><th>Nacos</th><td>{}</td></tr>"
      "<tr><th>database</th><td>{}</td></tr><tr><th>center</th><td>{}</td></tr>"
      "<tr><th>HTTP key</th><td>{}</td></tr></table></section>",
      Escape(c.port), Escape(c.httpport), Escape(c.server_table_name), c.recycle_timeout,
      LevelText(c.loglevel), Escape(c.nacos), Escape(c.maindb.empty() ? "none" : c.maindb),
      Escape(c.center), c.http_token ? "required" : "none");
  out += "</main></body></html>\n";
  return out;
}

// The order of the checks is the order of the lines in the reason, which callers see as text.
Readiness Ready(const Report& r) {
  // Views are enough because each one refers to a string literal.
  std::vector<std::string_view> why;
  if (r.stopping) {
    why.push_back("stopping");
  }
  if (!r.loaded) {
    why.push_back("names not loaded");
  }
  // A link that is down hides its missing registration, so one cause gives one line. A
  // default-made report therefore gives three reasons, not five.
  if (!r.center.up) {
    why.push_back("center link down");
  } else if (!r.center.registered) {
    why.push_back("not registered on the center");
  }
  if (!r.nacos.registered) {
    why.push_back("not registered in Nacos");
  } else if (!r.nacos.last_beat_answered) {
    why.push_back("last Nacos beat not answered");
  }
  Readiness out;
  out.ready = why.empty();
  for (std::string_view w : why) {
    out.reasons += w;
    out.reasons += '\n';
  }
  return out;
}

// The first pair with the key wins. "app" and "app=" both give an empty string, while a key that
// does not occur gives none, so callers can tell the two apart.
std::optional<std::string> FormValue(std::string_view form, std::string_view key) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    // Marks a character that is no hex digit, so decode can leave the percent sign as it stands.
    return -1;
  };
  const auto decode = [&](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        // Both digits were checked to exist and be valid: "%5F" is 5 * 16 + 15 = 95, an
        // underscore. A broken escape such as "%zz", or "%4" at the end, is copied unchanged.
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!form.empty()) {
    const std::size_t amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    // The case without '&' needs its own branch: npos + 1 wraps to 0, and the same text would be
    // read again forever.
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded '&' or '=' stays part of its key or value.
    // The key is decoded too: "a%70p" matches "app". Without '=' the whole pair is the key.
    if (decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

}  // namespace app::status
