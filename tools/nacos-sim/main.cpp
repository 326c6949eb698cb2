// nacos-sim: a substitute Nacos naming server. Prints its port alone on the first line of
// standard output (and writes it to --port-file when given), then serves until SIGINT or
// SIGTERM.
//
//   nacos-sim [--host 127.0.0.1] [--port 0] [--port-file PATH] [--unhealthy-after-ms 15000]
//             [--delete-after-ms 30000] [--check-interval-ms 0] [--cache-millis 10000]
//             [--beat-interval-ms 5000] [--recreate-from-beat true|false]

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "base/runtime.hpp"
#include "tools/nacos-sim/nacos_sim.hpp"

// Turns command-line flags into the options of one in-process naming server and keeps the process
// alive around it. Flags are parsed into plain locals that start from the defaults in the options,
// and only after a successful parse are they copied back with their proper types. The server then
// runs on a one-loop runtime while the main thread publishes the port and blocks until a signal
// handler on that same loop fulfils a promise. Shutdown goes in reverse: server first, then
// runtime. Exit status is 2 for bad flags, 1 when the server cannot start and 0 after a signal.
int main(int argc, char** argv) {
  nacossim::Options options;
  std::string port_file;
  std::string recreate = "true";
  std::int64_t listen_port = 0;
  std::int64_t unhealthy_after = options.unhealthy_after.count();
  std::int64_t delete_after = options.delete_after.count();
  std::int64_t check_interval = options.check_interval.count();
  std::int64_t cache_millis = options.cache_millis;
  std::int64_t beat_interval = options.beat_interval;
  CLI::App cli(
      "nacos-sim: a substitute Nacos naming server (HTTP Open API v1 subset). Prints its "
      "port alone on the first line of standard output, then serves until SIGINT or "
      "SIGTERM.",
      "nacos-sim");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  cli.add_option("--port", listen_port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  cli.add_option("--port-file", port_file, "Also write the port to this file")->type_name("PATH");
  // CLI11 keeps the reference to `value` and writes through it during parse, so each variable
  // passed here must outlive that call. The default shown in the help is read at registration,
  // hence the locals are filled beforehand.
  const auto millis = [&cli](const char* name, std::int64_t& value, const char* what) {
    cli.add_option(name, value, what)
        ->check(CLI::NonNegativeNumber)
        ->type_name("N")
        ->capture_default_str();
  };
  millis("--unhealthy-after-ms", unhealthy_after,
         "An instance without a beat for this long turns unhealthy");
  millis("--delete-after-ms", delete_after, "An instance without a beat for this long is removed");
  millis("--check-interval-ms", check_interval,
         "How often expiry is checked; 0: a fifth of the shorter bound, within 20 ms to 5 s");
  millis("--cache-millis", cache_millis, "The cacheMillis of instance lists");
  millis("--beat-interval-ms", beat_interval, "The clientBeatInterval answered to beats");
  cli.add_option("--recreate-from-beat", recreate,
                 "A full beat of an unknown instance registers it again; false answers not found")
      ->type_name("B")
      ->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A help request also arrives as an exception, but its exit code is 0; every real parse error
    // becomes 2.
    return cli.exit(e) == 0 ? 0 : 2;
  }
  // The range check on --port makes this narrowing lossless.
  options.port = static_cast<std::uint16_t>(listen_port);
  options.unhealthy_after = std::chrono::milliseconds(unhealthy_after);
  options.delete_after = std::chrono::milliseconds(delete_after);
  options.check_interval = std::chrono::milliseconds(check_interval);
  options.cache_millis = cache_millis;
  options.beat_interval = beat_interval;
  // Only the exact text "false" turns this off; "0" or "False" leaves it on.
  options.recreate_from_beat = recreate != "false";

  base::LineBufferStdout();
  base::Runtime rt({.loops = 1, .workers = 1});
  auto server = nacossim::Server::Start(rt, options);
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  // With --port 0 this is the port the system picked, not the one in the options.
  const auto port = (*server)->Port();
  if (!port_file.empty()) {
    // The temporary stream is closed at the end of its statement, so the rename publishes a
    // complete file. A process polling for the path, as the test driver does, never reads a
    // half-written port.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::filesystem::rename(tmp, port_file);
  }
  std::cout << port << "\n"
            << "nacos-sim: serving the Nacos naming API on http://" << options.host << ":" << port
            << "/nacos/v1/ns (admin: /sim/instances, /sim/requests)" << std::endl;

  std::promise<int> stop;
  asio::signal_set signals(rt.Io(), SIGINT, SIGTERM);
  // The wait fires once, so the promise is set at most once; an error also sets it and ends the
  // wait below.
  signals.async_wait(
      [&stop](const base::error_code& ec, int signo) { stop.set_value(ec ? 0 : signo); });
  stop.get_future().wait();
  (*server)->Stop();
  rt.Stop();
  return 0;
}
