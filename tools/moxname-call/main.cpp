// moxname-call: the operator's client of the name service. Calls GetName, PutName or Reload on
// one endpoint, given by its address or found in Nacos under the service's name, and prints one
// line for the reply: text, or a JSON object with --json.
//
// Exit status: 0 when the call succeeded; 1 when the service answered with an error (its text on
// standard error); 2 for a usage error, an endpoint that cannot be found or reached, or a call
// that got no answer in time.

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins.hpp"
#include "namepb/moxname.hpp"
#include "tessel/client.hpp"
#include "tessel/logger.hpp"
#include "tessel/registry/nacos/nacos.hpp"

namespace {

constexpr int kExitServiceError = 1;
constexpr int kExitUsage = 2;

constexpr const char* kFooter =
    R"(Exit status: 0 when the call succeeded; 1 when the service answered with an error (its text on
standard error); 2 for a usage error, an endpoint that cannot be found or reached, or a call that
got no answer within --timeout.

Output, one line: GetName prints the reply as App:"APP" Name:"NAME", PutName and Reload print
what was done. With --json the line is a JSON object with "method", "ok" and either the reply
("App", "Name") or "error"; errors still go to standard error as well.)";

struct Flags {
  std::string method;
  std::string app;
  std::string name;
  std::string addr;
  std::string nacos;
  std::string nacos_namespace;
  std::string service = "moxname";
  std::string timeout = "5s";
  bool json = false;
};

// "250ms", "5s", "1.5s" or a bare number of seconds; nullopt for anything else, and for no time at
// all (the client would wait for ever).
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  double scale = 1000;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with('s')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(std::string(text), &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != text.size() || !(value > 0) || value > 1e9) {
    return std::nullopt;
  }
  const auto ms = static_cast<long long>(value * scale);
  if (ms < 1) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

// host and port of "HOST:PORT"; nullopt unless the port is a number from 1 to 65535.
std::optional<std::pair<std::string, std::uint64_t>> SplitHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::nullopt;
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long n = std::stoul(port);
  if (n < 1 || n > 65535) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, colon), static_cast<std::uint64_t>(n)};
}

class Output {
 public:
  Output(const Flags& flags) : flags_(flags) {}

  int Success(const namepb::Data& reply, const std::string& addr) const {
    if (flags_.json) {
      nlohmann::json j = {{"method", flags_.method}, {"ok", true}, {"addr", addr}};
      if (flags_.method == "GetName") {
        j["App"] = reply.App;
        j["Name"] = reply.Name;
      } else if (flags_.method == "PutName") {
        j["App"] = flags_.app;
        j["Name"] = flags_.name;
      }
      std::printf("%s\n", j.dump().c_str());
    } else if (flags_.method == "GetName") {
      std::printf("%s\n", reply.String().c_str());
    } else if (flags_.method == "PutName") {
      namepb::Data put{flags_.app, flags_.name};
      std::printf("PutName done: %s\n", put.String().c_str());
    } else {
      std::printf("Reload done\n");
    }
    return 0;
  }

  // `text` on standard error, and as the JSON line with --json; returns `status`.
  int Failure(int status, const std::string& text) const {
    std::fprintf(stderr, "moxname-call: %s\n", text.c_str());
    if (flags_.json) {
      const nlohmann::json j = {{"method", flags_.method}, {"ok", false}, {"error", text}};
      std::printf("%s\n", j.dump().c_str());
    }
    return status;
  }

 private:
  const Flags& flags_;
};

// The address to call: --addr, else the first endpoint of --service in the Nacos at --nacos.
std::expected<std::string, std::string> Endpoint(const Flags& flags,
                                                 std::chrono::milliseconds timeout) {
  if (flags.nacos.empty()) {
    return flags.addr.empty() ? std::string("127.0.0.1:8080") : flags.addr;
  }
  const auto hp = SplitHostPort(flags.nacos);
  tessel::nacos::ClientConfig cc;
  cc.TimeoutMs = static_cast<std::uint64_t>(timeout.count());
  cc.DeregisterTimeoutMs = cc.TimeoutMs;
  cc.NamespaceId = flags.nacos_namespace;
  tessel::nacos::ServerConfig sc;
  sc.IpAddr = hp->first;
  sc.Port = hp->second;
  auto registry = tessel::nacos::NewRegistry(base::Runtime::Get(), cc, {sc});
  if (!registry) {
    return std::unexpected(registry.error().Text());
  }
  const auto services = (*registry)->GetServices(flags.service);
  (*registry)->Stop();
  if (services.empty()) {
    return std::unexpected(
        fmt::format("no endpoint of service {} in Nacos at {}", flags.service, flags.nacos));
  }
  return services.front().Addr;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  CLI::App cli("moxname-call: calls the name service's GetName, PutName or Reload by hand.",
               "moxname-call");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.footer(kFooter);
  cli.require_subcommand(1);
  auto* addr =
      cli.add_option("--addr", flags.addr, "The service's RPC endpoint (default 127.0.0.1:8080)")
          ->type_name("HOST:PORT");
  auto* nacos = cli.add_option("--nacos", flags.nacos,
                               "Find the endpoint in this Nacos server under --service instead")
                    ->type_name("HOST:PORT")
                    ->excludes(addr)
                    ->check([](const std::string& v) {
                      return SplitHostPort(v) ? std::string() : "not HOST:PORT: " + v;
                    });
  addr->excludes(nacos);
  cli.add_option("--namespace", flags.nacos_namespace, "The Nacos namespace (default public)")
      ->type_name("ID")
      ->needs(nacos);
  cli.add_option("--service", flags.service, "The RPC service name, also its name in Nacos")
      ->type_name("NAME")
      ->capture_default_str();
  cli.add_option(
         "--timeout", flags.timeout,
         "The longest wait for each of the Nacos look-up, the connection and the call: 250ms, 5s")
      ->type_name("DURATION")
      ->capture_default_str()
      ->check([](const std::string& v) {
        return ParseDuration(v) ? std::string() : "not a duration such as 250ms or 5s: " + v;
      });
  cli.add_flag("--json", flags.json, "Print the outcome as one JSON object");
  auto* get = cli.add_subcommand("GetName", "Hand out a free name of APP");
  get->add_option("APP", flags.app, "The application")->required();
  auto* put = cli.add_subcommand("PutName", "Give NAME of APP back to the pool");
  put->add_option("APP", flags.app, "The application")->required();
  put->add_option("NAME", flags.name, "The name")->required();
  cli.add_subcommand("Reload", "Reload the name pool from the database");
  for (auto* sub : cli.get_subcommands({})) {
    sub->fallthrough();
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : kExitUsage;
  }
  flags.method = cli.get_subcommands().front()->get_name();
  const std::chrono::milliseconds timeout = *ParseDuration(flags.timeout);
  const Output out(flags);

  // The framework's own lines are diagnostics: standard output is the reply's alone.
  tessel::logger().SetOutput(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  app::RegisterDefaultPlugins();

  const auto endpoint = Endpoint(flags, timeout);
  if (!endpoint) {
    return out.Failure(kExitUsage, endpoint.error());
  }
  tessel::ClientConfig config;
  config.service = flags.service;
  config.timeout = timeout;
  config.dial_timeout = timeout;
  auto client = tessel::Client::Dial(*endpoint, config);
  if (!client) {
    return out.Failure(kExitUsage, client.error().Text());
  }
  namepb::Data arg{flags.app, flags.name};
  namepb::Data reply;
  const auto call = (*client)->Go(flags.method, &arg);
  base::Error err = call->Wait();
  if (!err) {
    err = call->Decode(&reply);
  }
  const bool answered = call->Reply() != nullptr;
  (void)(*client)->Close();
  if (err) {
    // An answer is the service's error; no answer is the connection's or the time's.
    return out.Failure(answered ? kExitServiceError : kExitUsage,
                       answered ? err.Text() : fmt::format("{}: {}", *endpoint, err.Text()));
  }
  return out.Success(reply, *endpoint);
}
