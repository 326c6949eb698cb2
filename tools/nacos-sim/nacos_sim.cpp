/*
 * Answers the Nacos naming calls over HTTP from an in-memory table of services and their
 * instances. AcceptLoop starts one ServeConn per connection, which turns each HTTP request into a
 * Request, passes it to Store::Handle and writes back the Reply. ExpiryLoop calls Store::Expire on
 * a timer to mark silent instances unhealthy and later remove them. Handle and Expire take mu_
 * themselves, so the do... handlers run with it held and must not call Handle, Instances or
 * Requests. Server::Start opens the listener before starting the loops, and Stop has everything
 * closed on that same loop.
 */
#include "tools/nacos-sim/nacos_sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <list>

#include <fmt/format.h>

#include "tessel/registry/nacos/form.hpp"

namespace nacossim {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Awaiting with this token yields the error code as part of the result instead of throwing, which
// lets the loops below test it and carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBase = "/nacos/v1/ns";
constexpr std::string_view kDefaultGroup = "DEFAULT_GROUP";
constexpr std::string_view kDefaultCluster = "DEFAULT";
constexpr std::string_view kDefaultNamespace = "public";
// A body over this limit makes the read in ServeConn fail, which ends the connection without a
// reply.
constexpr std::size_t kMaxRequestBody = 1u << 20;

std::string Trim(std::string_view s) {
  // The cast is needed because isspace is undefined for a negative char, which bytes of UTF-8 text
  // can be.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

Reply Text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Json(const nlohmann::json& j) {
  Reply r;
  r.content_type = "application/json;charset=UTF-8";
  r.body = j.dump();
  return r;
}

// A parameter that is absent or blank counts as absent.
std::string Param(const std::map<std::string, std::string>& params, const std::string& name,
                  std::string_view fallback = "") {
  // Handle has already trimmed the values, so the test for empty covers blank ones as well.
  const auto it = params.find(name);
  if (it == params.end() || it->second.empty()) {
    return std::string(fallback);
  }
  return it->second;
}

// The fallback applies to an absent value alone. Any other text than the three spellings is false,
// so "yes" or "1" gives false even where the fallback is true.
bool BoolParam(const std::map<std::string, std::string>& params, const std::string& name,
               bool fallback) {
  const std::string v = Param(params, name);
  if (v.empty()) {
    return fallback;
  }
  return v == "true" || v == "TRUE" || v == "True";
}

// The whole text must be a number: "80a" stops short of the end, and a value too big for 64 bits
// sets ec. Both give nullopt, as does empty text.
std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Follows the same rule as ParseInt; from_chars ignores the locale, so "0.5" reads the same
// everywhere.
std::optional<double> ParseDouble(const std::string& s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Empty text passes, but ClusterParam has put the default in place before it asks.
bool ValidCluster(const std::string& c) {
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-';
  });
}

// Wall-clock time, for the stamps shown to clients; beat ages are measured with Clock instead.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For "G@@orders", grouped holds the whole text, group "G" and name "orders". The grouped form is
// the second half of the key in services_.
struct ServiceName {
  std::string grouped;
  std::string group;
  std::string name;
};

// The group rule: a name without "@@" takes groupName (default DEFAULT_GROUP) in front; one
// with "@@" keeps its own group. Both halves must be non-empty.
std::expected<ServiceName, Reply> GroupedName(const std::map<std::string, std::string>& params) {
  const std::string raw = Param(params, "serviceName");
  if (raw.empty()) {
    return std::unexpected(Text(400, "Param 'serviceName' is required."));
  }
  std::string grouped = raw;
  if (raw.find("@@") == std::string::npos) {
    // "orders" without a groupName becomes "DEFAULT_GROUP@@orders".
    grouped = Param(params, "groupName", kDefaultGroup) + "@@" + raw;
  }
  // The separator is certain to be found here: it was either in raw or has just been added.
  const auto sep = grouped.find("@@");
  ServiceName n{grouped, grouped.substr(0, sep), grouped.substr(sep + 2)};
  // Refuses "@@orders", "G@@" and "a@@b@@c". Keys stored in services_ have passed this test, which
  // is why other methods can split them at the first "@@" without checking.
  if (n.group.empty() || n.name.empty() || n.name.find("@@") != std::string::npos) {
    return std::unexpected(Text(
        400, "Param 'serviceName' is illegal, it should be format as 'groupName@@serviceName'"));
  }
  return n;
}

// Looks at clusterName, then cluster, then takes DEFAULT. A comma is refused, which matters
// because doList splits its cluster filter at commas.
std::expected<std::string, Reply> ClusterParam(const std::map<std::string, std::string>& params) {
  std::string c = Param(params, "clusterName");
  if (c.empty()) {
    c = Param(params, "cluster", kDefaultCluster);
  }
  if (!ValidCluster(c)) {
    return std::unexpected(Text(
        400,
        fmt::format("cluster name can only have these characters: 0-9a-zA-Z-, current: {}", c)));
  }
  return c;
}

// On failure the error is a finished 400 reply that the handler returns as it stands; ip is
// checked before port, so a request lacking both is told about ip.
std::expected<std::pair<std::string, std::int64_t>, Reply> IpPort(
    const std::map<std::string, std::string>& params) {
  const std::string ip = Param(params, "ip");
  if (ip.empty()) {
    return std::unexpected(Text(400, "Param 'ip' is required."));
  }
  const std::string port = Param(params, "port");
  if (port.empty()) {
    return std::unexpected(Text(400, "Param 'port' is required."));
  }
  const auto p = ParseInt(port);
  if (!p) {
    return std::unexpected(Text(400, fmt::format("For input string: \"{}\"", port)));
  }
  return std::make_pair(ip, *p);
}

// Reads a per-instance override in milliseconds. Both 3000 and "3000" give 3000; "3s", a fraction,
// null or a missing key give the fallback.
std::int64_t MetaMillis(const nlohmann::json& metadata, const char* key, std::int64_t fallback) {
  if (!metadata.is_object()) {
    return fallback;
  }
  const auto it = metadata.find(key);
  if (it == metadata.end()) {
    return fallback;
  }
  if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  if (it->is_string()) {
    return ParseInt(it->get<std::string>()).value_or(fallback);
  }
  return fallback;
}

}  // namespace

// The caller must hold mu_. The sequence number is not reset when the log is cleared or trimmed,
// so a reader can tell that entries have gone.
void Store::logRequest(const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& params) {
  nlohmann::json p = nlohmann::json::object();
  for (const auto& [k, v] : params) {
    p[k] = v;
  }
  requests_.push_back({{"seq", ++request_seq_},
                       {"method", method},
                       {"path", path},
                       {"params", p},
                       {"ms", NowMillis()}});
  // Drops the oldest entries first; a limit of 0 leaves the log empty.
  while (requests_.size() > options_.max_logged_requests) {
    requests_.pop_front();
  }
}

Reply Store::Handle(const Request& req) {
  const auto q = req.target.find('?');
  // Without a '?', q is npos and substr returns the whole target.
  const std::string path = req.target.substr(0, q);
  // Parameters from the query string and from a form body; the first value of a name wins.
  std::map<std::string, std::string> params;
  auto add = [&](const tessel::nacos::Params& ps) {
    for (const auto& [k, v] : ps) {
      params.try_emplace(k, Trim(v));
    }
  };
  // The query string goes in before the body, so "?ip=a" with "ip=b" in the form yields "a".
  if (q != std::string::npos) {
    add(tessel::nacos::DecodeForm(std::string_view(req.target).substr(q + 1)));
  }
  // A prefix test, since the header may go on with "; charset=UTF-8".
  if (req.content_type.starts_with("application/x-www-form-urlencoded")) {
    add(tessel::nacos::DecodeForm(req.body));
  }

  // Decoding above touches just the request and needs no lock. From here the lock is held until
  // the reply is built, so a listing shows one consistent state.
  std::lock_guard lock(mu_);
  if (path == "/sim/instances" && req.method == "GET") {
    nlohmann::json list = nlohmann::json::array();
    const auto now = Clock::now();
    for (const auto& [key, svc] : services_) {
      const auto sep = key.second.find("@@");
      for (const auto& in : svc.instances) {
        list.push_back({{"namespaceId", key.first},
                        {"serviceName", key.second},
                        {"groupName", key.second.substr(0, sep)},
                        {"name", key.second.substr(sep + 2)},
                        {"clusterName", in.cluster},
                        {"ip", in.ip},
                        {"port", in.port},
                        {"weight", in.weight},
                        {"healthy", in.healthy},
                        {"enabled", in.enabled},
                        {"ephemeral", in.ephemeral},
                        {"metadata", in.metadata},
                        {"lastBeatAgoMs",
                         std::chrono::duration_cast<milliseconds>(now - in.last_beat).count()}});
      }
    }
    return Json({{"instances", list}});
  }
  if (path == "/sim/instances" && req.method == "DELETE") {
    // Forgets every instance, as a restarted Nacos would, while staying up.
    services_.clear();
    return Text(200, "ok");
  }
  // Any method but DELETE reads the log.
  if (path == "/sim/requests") {
    if (req.method == "DELETE") {
      requests_.clear();
      return Text(200, "ok");
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : requests_) {
      list.push_back(r);
    }
    return Json({{"requests", list}});
  }
  if (!path.starts_with(kBase)) {
    return Text(404, "no such endpoint: " + path);
  }
  // The /sim calls have returned by now, so looking at the log does not add to it. An unknown path
  // below the base is logged before it gets its 404.
  logRequest(req.method, path, params);
  return handleNaming(req.method, path.substr(kBase.size()), params);
}

// The path arrives without the base, for example "/instance/beat". Runs under the lock taken by
// Handle.
Reply Store::handleNaming(const std::string& method, const std::string& path,
                          const std::map<std::string, std::string>& params) {
  if (path == "/instance" && method == "POST") {
    return doRegister(params);
  }
  if (path == "/instance" && method == "DELETE") {
    return doDeregister(params);
  }
  if (path == "/instance/beat" && method == "PUT") {
    return doBeat(params);
  }
  if (path == "/instance/list" && method == "GET") {
    return doList(params);
  }
  if (path == "/operator/metrics" && method == "GET") {
    return Json({{"status", "UP"}});
  }
  if (path == "/service/list" && method == "GET") {
    return doServiceList(params);
  }
  return Text(404, fmt::format("no such endpoint: {} {}{}", method, kBase, path));
}

// All parameters are checked before services_ is touched, so a refused registration leaves neither
// an empty service nor a half-changed instance.
Reply Store::doRegister(const std::map<std::string, std::string>& params) {
  auto name = GroupedName(params);
  if (!name) {
    return name.error();
  }
  auto ip_port = IpPort(params);
  if (!ip_port) {
    return ip_port.error();
  }
  auto cluster = ClusterParam(params);
  if (!cluster) {
    return cluster.error();
  }
  Instance in;
  in.ip = ip_port->first;
  in.port = ip_port->second;
  in.cluster = *cluster;
  const std::string weight = Param(params, "weight");
  if (!weight.empty()) {
    const auto w = ParseDouble(weight);
    if (!w) {
      return Text(400, fmt::format("For input string: \"{}\"", weight));
    }
    in.weight = *w;
  }
  const std::string enabled = Param(params, "enabled");
  // enabled wins over enable when both are sent. It must be exactly "true", while enable goes
  // through BoolParam and may also be "TRUE" or "True".
  in.enabled = enabled.empty() ? BoolParam(params, "enable", true) : enabled == "true";
  in.healthy = BoolParam(params, "healthy", true);
  in.ephemeral = BoolParam(params, "ephemeral", true);
  const std::string metadata = Param(params, "metadata");
  if (!metadata.empty()) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // either. One test thus refuses both broken JSON and valid JSON of another kind, such as [1].
    auto j = nlohmann::json::parse(metadata, nullptr, false);
    if (!j.is_object()) {
      return Text(400, "Param 'metadata' is illegal: " + metadata);
    }
    in.metadata = std::move(j);
  }
  // Registering counts as a first beat; the expiry ages run from here.
  in.last_beat = Clock::now();
  auto& svc = services_[{Param(params, "namespaceId", kDefaultNamespace), name->grouped}];
  // Cluster, ip and port together identify an instance. Registering the same three again replaces
  // the whole entry, weight and metadata included, instead of adding a duplicate.
  const auto it = std::find_if(svc.instances.begin(), svc.instances.end(), [&](const Instance& x) {
    return x.cluster == in.cluster && x.ip == in.ip && x.port == in.port;
  });
  if (it == svc.instances.end()) {
    svc.instances.push_back(std::move(in));
  } else {
    *it = std::move(in);
  }
  return Text(200, "ok");
}

// Answers "ok" even when nothing matched, so repeating the call does no harm.
Reply Store::doDeregister(const std::map<std::string, std::string>& params) {
  auto name = GroupedName(params);
  if (!name) {
    return name.error();
  }
  auto ip_port = IpPort(params);
  if (!ip_port) {
    return ip_port.error();
  }
  auto cluster = ClusterParam(params);
  if (!cluster) {
    return cluster.error();
  }
  const bool ephemeral = BoolParam(params, "ephemeral", true);
  const auto it = services_.find({Param(params, "namespaceId", kDefaultNamespace), name->grouped});
  if (it != services_.end()) {
    // The ephemeral flag must match too: an instance registered with ephemeral=false stays unless
    // the call also says false. A service emptied here keeps its entry until the next Expire;
    // doServiceList skips it meanwhile.
    std::erase_if(it->second.instances, [&](const Instance& x) {
      return x.cluster == *cluster && x.ip == ip_port->first && x.port == ip_port->second &&
             x.ephemeral == ephemeral;
    });
  }
  return Text(200, "ok");
}

// Takes two forms: a full beat, whose JSON describes the instance, and a light one that names it
// by the ip, port and cluster parameters. Only the full form carries enough to recreate an unknown
// instance.
Reply Store::doBeat(const std::map<std::string, std::string>& params) {
  auto name = GroupedName(params);
  if (!name) {
    return name.error();
  }
  nlohmann::json beat;
  const std::string beat_text = Param(params, "beat");
  if (!beat_text.empty()) {
    beat = nlohmann::json::parse(beat_text, nullptr, false);
    if (!beat.is_object()) {
      return Text(400, "Param 'beat' is illegal: " + beat_text);
    }
  }
  std::string ip;
  std::int64_t port = 0;
  std::string cluster;
  if (beat.is_object()) {
    ip = beat.value("ip", std::string());
    port = beat.contains("port") && beat["port"].is_number_integer()
               ? beat["port"].get<std::int64_t>()
               : 0;
    cluster = beat.value("cluster", std::string());
    // A full beat with a blank cluster falls back to the parameter and then to DEFAULT, so it
    // finds an instance that was registered without a cluster.
    if (Trim(cluster).empty()) {
      cluster = Param(params, "clusterName", kDefaultCluster);
    }
  } else {
    auto ip_port = IpPort(params);
    if (!ip_port) {
      return ip_port.error();
    }
    ip = ip_port->first;
    port = ip_port->second;
    auto c = ClusterParam(params);
    if (!c) {
      return c.error();
    }
    cluster = *c;
  }
  const std::string ns = Param(params, "namespaceId", kDefaultNamespace);
  // This lookup creates the service if it is missing; the branch for an unknown instance below
  // takes the empty entry out again.
  auto& svc = services_[{ns, name->grouped}];
  auto it = std::find_if(svc.instances.begin(), svc.instances.end(), [&](const Instance& x) {
    return x.cluster == cluster && x.ip == ip && x.port == port;
  });
  if (it == svc.instances.end()) {
    if (!beat.is_object() || !options_.recreate_from_beat) {
      // Other instances may live under the same service, so the entry goes only when it is empty.
      // svc refers into that entry and must not be used after the erase.
      if (svc.instances.empty()) {
        services_.erase({ns, name->grouped});
      }
      return Json({{"clientBeatInterval", options_.beat_interval}, {"code", 20404}});
    }
    // A full beat of an unknown instance brings it back, as Nacos does.
    Instance in;
    in.ip = ip;
    in.port = port;
    in.cluster = cluster;
    in.weight =
        beat.contains("weight") && beat["weight"].is_number() ? beat["weight"].get<double>() : 0;
    in.metadata = beat.contains("metadata") && beat["metadata"].is_object()
                      ? beat["metadata"]
                      : nlohmann::json::object();
    // A missing or non-boolean flag counts as ephemeral, the same default that doRegister uses.
    in.ephemeral = !beat.contains("ephemeral") || !beat["ephemeral"].is_boolean() ||
                   beat["ephemeral"].get<bool>();
    in.last_beat = Clock::now();
    svc.instances.push_back(std::move(in));
    // The iterator stood at the end; it now points to the new element, so the lines below serve
    // both the found and the recreated instance.
    it = std::prev(svc.instances.end());
  }
  it->last_beat = Clock::now();
  // Undoes the unhealthy mark that Expire sets after a long silence.
  it->healthy = true;
  // An interval in the instance's own metadata goes before the server's option, and the client is
  // told the result.
  return Json({{"clientBeatInterval",
                MetaMillis(it->metadata, "preserved.heart.beat.interval", options_.beat_interval)},
               {"code", 10200},
               {"lightBeatEnabled", false}});
}

Reply Store::doList(const std::map<std::string, std::string>& params) {
  auto name = GroupedName(params);
  if (!name) {
    return name.error();
  }
  // The clusters come back exactly as asked, an empty text included.
  const auto cit = params.find("clusters");
  const std::string clusters = cit == params.end() ? "" : cit->second;
  std::vector<std::string> wanted;
  // For "a, b," the rounds give "a", then "b", then start equals the size of 5: substr yields
  // empty text, which is skipped, and the missing comma ends the loop.
  for (std::size_t start = 0; !clusters.empty() && start <= clusters.size();) {
    const auto comma = clusters.find(',', start);
    const std::string c = Trim(clusters.substr(start, comma - start));
    if (!c.empty()) {
      wanted.push_back(c);
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  const bool healthy_only = BoolParam(params, "healthyOnly", false);
  nlohmann::json hosts = nlohmann::json::array();
  // Uses find so that a query does not create the service. An unknown service gets a normal reply
  // with an empty hosts array.
  const auto it = services_.find({Param(params, "namespaceId", kDefaultNamespace), name->grouped});
  if (it != services_.end()) {
    for (const auto& in : it->second.instances) {
      // Disabled instances are left out of every listing; unhealthy ones are left out only on
      // request.
      if (!in.enabled || (healthy_only && !in.healthy)) {
        continue;
      }
      // An empty filter means all clusters, which is also the result of a text made of commas and
      // blanks.
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), in.cluster) == wanted.end()) {
        continue;
      }
      hosts.push_back(
          {{"instanceId", fmt::format("{}#{}#{}#{}", in.ip, in.port, in.cluster, name->grouped)},
           {"ip", in.ip},
           {"port", in.port},
           {"weight", in.weight},
           {"healthy", in.healthy},
           {"enabled", in.enabled},
           {"ephemeral", in.ephemeral},
           {"clusterName", in.cluster},
           {"serviceName", name->grouped},
           {"metadata", in.metadata},
           {"instanceHeartBeatInterval",
            MetaMillis(in.metadata, "preserved.heart.beat.interval", options_.beat_interval)},
           {"instanceHeartBeatTimeOut", MetaMillis(in.metadata, "preserved.heart.beat.timeout",
                                                   options_.unhealthy_after.count())},
           {"ipDeleteTimeout",
            MetaMillis(in.metadata, "preserved.ip.delete.timeout", options_.delete_after.count())},
           {"instanceIdGenerator", "simple"}});
    }
  }
  // Computed from the hosts alone, so lastRefTime does not affect it. It reflects content and
  // order, and an instance turning unhealthy changes it.
  const std::string checksum = fmt::format("{:016x}", std::hash<std::string>{}(hosts.dump()));
  return Json({{"name", name->grouped},
               {"groupName", name->group},
               {"clusters", clusters},
               {"cacheMillis", options_.cache_millis},
               {"lastRefTime", NowMillis()},
               {"checksum", checksum},
               {"allIPs", false},
               {"reachProtectionThreshold", false},
               {"valid", true},
               {"hosts", hosts}});
}

// Lists the names, without their group, of services in one namespace and group that have at least
// one instance. count is the size of that same list.
Reply Store::doServiceList(const std::map<std::string, std::string>& params) {
  const std::string ns = Param(params, "namespaceId", kDefaultNamespace);
  const std::string group = Param(params, "groupName", kDefaultGroup);
  nlohmann::json doms = nlohmann::json::array();
  for (const auto& [key, svc] : services_) {
    const auto sep = key.second.find("@@");
    if (key.first == ns && key.second.substr(0, sep) == group && !svc.instances.empty()) {
      doms.push_back(key.second.substr(sep + 2));
    }
  }
  return Json({{"count", doms.size()}, {"doms", doms}});
}

void Store::Expire() {
  // Taken before the lock: a beat stored while this waits for mu_ is later than now and cannot
  // look old.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (auto it = services_.begin(); it != services_.end();) {
    auto& list = it->second.instances;
    // Removal comes first, so the health pass below sees survivors only. With limits of 15000 and
    // 30000 ms, an instance silent for 16 s turns unhealthy and one silent for 31 s is removed.
    // Non-ephemeral instances are exempt from both.
    std::erase_if(list, [&](const Instance& in) {
      if (!in.ephemeral) {
        return false;
      }
      const auto age = now - in.last_beat;
      return age > milliseconds(MetaMillis(in.metadata, "preserved.ip.delete.timeout",
                                           options_.delete_after.count()));
    });
    for (auto& in : list) {
      if (in.ephemeral && in.healthy &&
          now - in.last_beat > milliseconds(MetaMillis(in.metadata, "preserved.heart.beat.timeout",
                                                       options_.unhealthy_after.count()))) {
        in.healthy = false;
      }
    }
    // erase returns the next position, which keeps the walk valid. Services emptied earlier by
    // doDeregister are dropped here as well.
    it = list.empty() ? services_.erase(it) : std::next(it);
  }
}

// Goes through Handle, so it takes the lock and returns a parsed copy that later changes do not
// touch.
nlohmann::json Store::Instances() {
  return nlohmann::json::parse(Handle({"GET", "/sim/instances", "", ""}).body)["instances"];
}

// The request made here is not logged itself, because Handle answers the /sim paths before it
// logs.
nlohmann::json Store::Requests() {
  return nlohmann::json::parse(Handle({"GET", "/sim/requests", "", ""}).body)["requests"];
}

// The listener, the expiry timer and the open connections, all on one loop.
struct Server::State {
  State(asio::io_context& l, std::shared_ptr<Store> s)
      : loop(l), acceptor(l), expiry(l), store(std::move(s)) {}
  // A reference, so the runtime that owns the loop has to outlive this state.
  asio::io_context& loop;
  tcp::acceptor acceptor;
  asio::steady_timer expiry;
  std::shared_ptr<Store> store;
  // Weak pointers, because the ServeConn coroutine owns its stream; this list exists to let
  // StopAll reach the connections still open.
  std::list<std::weak_ptr<beast::tcp_stream>> conns;
  // A plain bool without a lock: it is set and read on the loop, which is why Stop posts StopAll
  // there when called from elsewhere.
  bool stopped = false;
  milliseconds check_interval{1000};

  void StopAll() {
    // Set before anything is closed, so that each coroutine woken by the closing finds it true and
    // ends.
    stopped = true;
    beast::error_code ec;
    acceptor.close(ec);
    expiry.cancel();
    for (auto& w : conns) {
      if (auto c = w.lock()) {
        c->socket().close(ec);
      }
    }
    conns.clear();
  }
};

namespace {

// The shared pointers are taken by value, which keeps the state and the stream alive across every
// suspension, even after the Server object has gone.
asio::awaitable<void> ServeConn(std::shared_ptr<Server::State> st,
                                std::shared_ptr<beast::tcp_stream> stream) {
  // Kept outside the loop because a read may take in the start of the next request, and those
  // bytes must be there for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    // An idle keep-alive connection is dropped after a minute.
    stream->expires_after(std::chrono::seconds(60));
    auto [rec, rn] = co_await http::async_read(*stream, buffer, parser, use_tuple);
    (void)rn;
    // Covers the timeout, a peer that hung up, malformed HTTP and a body over the limit.
    if (rec || st->stopped) {
      break;
    }
    const auto& req = parser.get();
    Request r{std::string(req.method_string()), std::string(req.target()), req.body(),
              std::string(req[http::field::content_type])};
    Reply reply = st->store->Handle(r);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "nacos-sim");
    res.set(http::field::content_type, reply.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    // Gives the write its own ten seconds in place of what is left of the read's minute.
    stream->expires_after(std::chrono::seconds(10));
    auto [wec, wn] = co_await http::async_write(*stream, res, use_tuple);
    (void)wn;
    if (wec || !res.keep_alive()) {
      break;
    }
  }
  // Errors are ignored here: the peer or StopAll may already have closed the socket.
  beast::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  stream->socket().close(ec);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(use_tuple);
    // Tested before ec, because StopAll closing the acceptor also makes the pending accept fail.
    if (st->stopped) {
      co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      // EMFILE and friends fail again at once: pause a little.
      asio::steady_timer pause(st->loop);
      pause.expires_after(milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    // Clears out finished connections on each accept, so the list does not grow with the number
    // ever served.
    std::erase_if(st->conns, [](const auto& w) { return w.expired(); });
    st->conns.push_back(stream);
    asio::co_spawn(st->loop, ServeConn(st, stream), asio::detached);
  }
}

asio::awaitable<void> ExpiryLoop(std::shared_ptr<Server::State> st) {
  while (!st->stopped) {
    st->expiry.expires_after(st->check_interval);
    // The result is not needed: after a cancel by StopAll, the test below ends the loop.
    co_await st->expiry.async_wait(use_tuple);
    if (st->stopped) {
      co_return;
    }
    st->store->Expire();
  }
}

}  // namespace

std::expected<std::unique_ptr<Server>, base::Error> Server::Start(base::Runtime& rt,
                                                                  Options options) {
  std::unique_ptr<Server> s(new Server());
  auto interval = options.check_interval;
  if (interval.count() <= 0) {
    // Without a set interval, checks run at a fifth of the shorter limit: 15000 and 30000 ms give
    // 3000 ms. The clamp turns 50 / 5 = 10 into 20 ms and stops long limits at 5 s.
    interval = std::clamp(std::min(options.unhealthy_after, options.delete_after) / 5,
                          milliseconds(20), milliseconds(5000));
  }
  const std::string host = options.host;
  const std::uint16_t port = options.port;
  // options is moved from here, which is why the interval, host and port were copied out above.
  s->store_ = std::make_shared<Store>(std::move(options));
  s->state_ = std::make_shared<State>(rt.NextLoop(), s->store_);
  s->state_->check_interval = interval;

  beast::error_code ec;
  // Accepts a numeric address only; a name such as "localhost" is an error, as nothing is
  // resolved.
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    return std::unexpected(
        base::Error(fmt::format("nacos-sim: bad host {}: {}", host, ec.message())));
  }
  auto& acc = s->state_->acceptor;
  const tcp::endpoint ep(addr, port);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported below.
  acc.open(ep.protocol(), ec);
  if (!ec) {
    // A restarted sim takes its port back at once.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acc.bind(ep, ec);
  }
  if (!ec) {
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return std::unexpected(
        base::Error(fmt::format("nacos-sim: listen on {}:{}: {}", host, port, ec.message())));
  }
  // With port 0 the system picks a free one, so the real number is read back from the socket.
  s->port_ = acc.local_endpoint().port();
  // Started only once listening has worked. Each loop holds its own share of the state, so neither
  // depends on the Server object staying alive.
  asio::co_spawn(s->state_->loop, AcceptLoop(s->state_), asio::detached);
  asio::co_spawn(s->state_->loop, ExpiryLoop(s->state_), asio::detached);
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!state_) {
    return;
  }
  // Moving the pointer out makes a second call return early, as when the destructor follows an
  // explicit Stop.
  auto st = std::move(state_);
  if (st->loop.get_executor().running_in_this_thread()) {
    st->StopAll();
  } else {
    // The lambda holds the state until it has run. From another thread Stop therefore returns
    // without waiting for the sockets to close.
    asio::post(st->loop, [st] { st->StopAll(); });
  }
}

}  // namespace nacossim
