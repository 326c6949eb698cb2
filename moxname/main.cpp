/*
 * Turns the command line into an exit status, either at once or after a full run of the service.
 * ParseFlags settles help, version and misused flags before any configuration is touched. With
 * --check-config the result of the file check becomes the exit status and no service is built.
 * Otherwise the configuration is loaded first, because the service takes its loop and worker
 * counts from it, and Run's result is the exit status once Stop has returned.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "app/service.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "manager/manager.hpp"
#include "xlog/xlog.hpp"

namespace {

constexpr const char* kFooter =
    R"(The service reads its configuration file at start (config.yaml in the working directory unless
--config names another), connects to MySQL, registers on the center server and in Nacos, and
serves GetName, PutName and Reload over RPC until SIGINT, SIGTERM or SIGQUIT (an orderly close),
SIGHUP, or the end of its center link; it then exits with status 0. A start-up failure exits
with status 2. Its log is JSON lines on standard error.

--check-config prints one line per problem, "error: KEY: reason" or "warning: KEY: reason",
and exits with status 0 when the file has no error (warnings alone pass), 2 otherwise.)";

struct Flags {
  std::string config = "config.yaml";
  bool check_config = false;
};

// The flags, or the status to exit with at once: 0 after --help or --version (on standard
// output), 2 for a flag that is unknown or misused (on standard error).
std::variant<Flags, int> ParseFlags(int argc, char** argv) {
  Flags flags;
  CLI::App cli("moxname: hands out the names of a game platform's servers and takes them back.",
               "moxname");
  // A flag given twice takes its last value.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.footer(kFooter);
  cli.set_version_flag("--version",
                       std::string("moxname ") + MOXNAME_VERSION + "\n" + manager::GetBuildInfo());
  // Bound by reference: parsing writes into `flags`, and the help text shows the default the field
  // holds here.
  cli.add_option("-c,--config", flags.config,
                 "The configuration file; relative to the working directory")
      ->type_name("PATH")
      ->capture_default_str();
  cli.add_flag("--check-config", flags.check_config,
               "Load and check the configuration file, print its problems and exit; touches "
               "nothing else");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with code 0; exit() prints the text and returns
    // the code. Others collapse to 2, such as 109 for an unknown flag.
    return cli.exit(e) == 0 ? 0 : 2;
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  base::LineBufferStdout();
  const auto parsed = ParseFlags(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    return *status;
  }
  const Flags& flags = std::get<Flags>(parsed);
  if (flags.check_config) {
    return config::CheckFile(config::ConfigPath(flags.config));
  }
  xlog::BatchWriter log_writer;  // stopped last, after everything that logs
  config::Init(flags.config);
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  const auto cfg = config::Data();
  app::Service service({.runtime = {.loops = cfg->IOThreads, .workers = cfg->Workers}});
  const int status = service.Run();
  service.Stop();
  // _Exit runs no destructors, so the log writer is stopped and stdio flushed by hand first;
  // otherwise buffered output would be lost.
  if (service.LeftWorkBehind()) {
    log_writer.Stop();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
