// nacos-sim: a substitute Nacos naming server. Prints its port alone on the first line of
// standard output (and writes it to --port-file when given), then serves until SIGINT or
// SIGTERM.
//
//   nacos-sim [--host 127.0.0.1] [--port 0] [--port-file PATH] [--unhealthy-after-ms 15000]
//             [--delete-after-ms 30000] [--check-interval-ms 0] [--cache-millis 10000]
//             [--beat-interval-ms 5000] [--recreate-from-beat true|false]

#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "tools/nacos-sim/nacos_sim.hpp"

namespace {

int Usage(std::string_view why) {
  std::cerr << "nacos-sim: " << why << "\n"
            << "usage: nacos-sim [--host H] [--port P] [--port-file PATH] "
               "[--unhealthy-after-ms N] [--delete-after-ms N] [--check-interval-ms N] "
               "[--cache-millis N] [--beat-interval-ms N] [--recreate-from-beat B]\n";
  return 2;
}

// Takes a whole, non-negative decimal number. "12x" fails because parsing stops at the x, and "-1"
// parses but fails the sign test. out may have been written even when the result is false, so
// check the result first.
bool ParseNumber(std::string_view s, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  nacossim::Options options;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    // Both "--port=80" and "--port 80" work. The split is at the first '=', so "--port-file=a=b"
    // gives the value "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage(std::string("missing value for ") + std::string(arg));
    }
    std::int64_t n = 0;
    // Parsed for every flag, but the result counts only after the text flags below have been
    // matched. They must stay ahead of the !numeric test, or "--host localhost" would be refused
    // as not a number.
    const bool numeric = ParseNumber(value, n);
    if (arg == "--host") {
      options.host = std::string(value);
    } else if (arg == "--recreate-from-beat") {
      options.recreate_from_beat = value != "false";
    } else if (arg == "--port-file") {
      port_file = std::string(value);
    } else if (!numeric) {
      return Usage(std::string("not a number: ") + std::string(value));
    } else if (arg == "--port" && n <= 65535) {
      // ParseNumber has ruled out negatives, so with this upper limit the cast to 16 bits loses
      // nothing.
      options.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--unhealthy-after-ms") {
      options.unhealthy_after = std::chrono::milliseconds(n);
    } else if (arg == "--delete-after-ms") {
      options.delete_after = std::chrono::milliseconds(n);
    } else if (arg == "--check-interval-ms") {
      options.check_interval = std::chrono::milliseconds(n);
    } else if (arg == "--cache-millis") {
      options.cache_millis = n;
    } else if (arg == "--beat-interval-ms") {
      options.beat_interval = n;
    } else {
      return Usage(std::string("unknown flag ") + std::string(arg));
    }
  }

  base::LineBufferStdout();
  base::Runtime rt({.loops = 1, .workers = 1});
  auto server = nacossim::Server::Start(rt, options);
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  const auto port = (*server)->Port();
  if (!port_file.empty()) {
    // The port goes to a side file that is then renamed, so a script polling port_file does not
    // read a half-written number. The unnamed stream is flushed and closed at the end of its
    // statement, before the rename.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::filesystem::rename(tmp, port_file);
  }
  std::cout << port << "\n"
            << "nacos-sim: serving the Nacos naming API on http://" << options.host << ":" << port
            << "/nacos/v1/ns (admin: /sim/instances, /sim/requests)" << std::endl;

  std::promise<int> stop;
  asio::signal_set signals(rt.Io(), SIGINT, SIGTERM);
  // The handler runs on the runtime's loop while main blocks on the future below; stop lives in
  // main's frame, which stays in place through that wait.
  signals.async_wait(
      [&stop](const base::error_code& ec, int signo) { stop.set_value(ec ? 0 : signo); });
  stop.get_future().wait();
  (*server)->Stop();
  rt.Stop();
  return 0;
}
