// The moxname binary's flags: --help and --version, flags it refuses, --config PATH, and
// --check-config over a table of broken files; and the warn line at start that names unknown
// keys.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "moxname/serving_harness.hpp"

namespace {

using moxtest::Process;
using moxtest::Records;
using moxtest::TempDir;

std::string Expand(std::string text, const std::string& dir) {
  const std::string marker = "<dir>";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), dir);
  }
  return text;
}

struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;  // regular expressions for the whole stream
  std::string err;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagTest : public testing::TestWithParam<FlagCase> {};

// --help and --version answer on standard output with status 0 and start nothing (no working
// directory line, no configuration read: the folder has none); a flag that is unknown or misused
// is refused on standard error with status 2.
TEST_P(FlagTest, AnswersWithoutStarting) {
  const FlagCase& c = GetParam();
  TempDir dir;
  Process p(MOXNAME_BINARY, c.args, dir.path());
  EXPECT_EQ(p.Exit(), c.status) << p.out() << p.err();
  EXPECT_TRUE(std::regex_match(p.out(), std::regex(c.out))) << "stdout: " << p.out();
  EXPECT_TRUE(std::regex_match(p.err(), std::regex(c.err))) << "stderr: " << p.err();
}

const std::string kAny = "(.|\n)*";

INSTANTIATE_TEST_SUITE_P(
    Table, FlagTest,
    testing::Values(
        FlagCase{"Help",
                 {"--help"},
                 0,
                 "moxname: .*\nUsage: moxname \\[OPTIONS\\]\n" + kAny + "--version" + kAny +
                     "--config PATH" + kAny + "--check-config" + kAny,
                 ""},
        FlagCase{"HelpShort", {"-h"}, 0, "moxname: .*\nUsage: moxname " + kAny, ""},
        FlagCase{"Version",
                 {"--version"},
                 0,
                 "moxname [0-9]+\\.[0-9]+\\.[0-9]+\nBuild time: .*, Git branch: .*, Git commit "
                 "hash: .*, Toolchain version: .*\n",
                 ""},
        FlagCase{"UnknownFlag", {"--bogus"}, 2, "", kAny + "--bogus" + kAny},
        FlagCase{"Positional", {"serve"}, 2, "", kAny + "serve" + kAny},
        FlagCase{"ConfigWithoutPath", {"--config"}, 2, "", kAny + "--config" + kAny},
        FlagCase{"ConfigTwiceTakesTheLast",
                 {"--config", "a.yaml", "--config", "b.yaml", "--check-config"},
                 2,
                 "error: config file not exists \\(/.*/b\\.yaml\\)\n",
                 ""},
        FlagCase{"UnknownShortFlag", {"--check-config", "-x"}, 2, "", kAny + "-x" + kAny}),
    [](const auto& tp) { return tp.param.name; });

// A file the service starts with: every section it needs, one application, a database and a
// center nobody listens on (--check-config never reaches them).
const std::string kName = "name: moxname\n";
const std::string kTable = "server_table_name: servers\n";
const std::string kRest = "port: \"8000\"\napps:\n  game: \"g-\"\n";
const std::string kNacos = "nacos:\n  namespaceid: public\n  ip: 127.0.0.1\n  port: 1\n";
const std::string kMainDB = "maindb:\n  host: 127.0.0.1\n  port: \"1\"\n  user: mox\n";
const std::string kCenter = "center:\n  ip: 127.0.0.1\n  port: 1\n  name: moxname\n";
const std::string kClean = kName + kTable + kRest + kNacos + kMainDB + kCenter;

// kClean with `from` replaced by `to`.
std::string CleanWith(const std::string& from, const std::string& to) {
  std::string s = kClean;
  const auto at = s.find(from);
  if (at == std::string::npos) {
    throw std::runtime_error("not in the clean file: " + from);
  }
  return s.replace(at, from.size(), to);
}

struct Secret {
  std::string name;     // in the folder of config.yaml
  std::string content;  // first line and what follows
  mode_t mode;
};

struct CheckCase {
  std::string name;
  std::string yaml;  // config.yaml; empty: no file
  std::string out;   // every line printed, in order; "<dir>" stands for the folder
  int status;
  std::vector<Secret> secrets = {};
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckConfigTest : public testing::TestWithParam<CheckCase> {};

// --check-config prints one line per problem naming its key, nothing else on either stream (the
// service logs nothing: it does not start), and exits with status 0 when there are only warnings
// or nothing, 2 when there is an error.
TEST_P(CheckConfigTest, NamesEachProblem) {
  const CheckCase& c = GetParam();
  TempDir dir;
  if (!c.yaml.empty()) {
    dir.Write("config.yaml", c.yaml);
  }
  for (const Secret& s : c.secrets) {
    dir.Write(s.name, s.content);
    ASSERT_EQ(::chmod((dir.path() / s.name).c_str(), s.mode), 0);
  }
  Process p(MOXNAME_BINARY, {"--check-config"}, dir.path());
  EXPECT_EQ(p.Exit(), c.status) << p.out() << p.err();
  EXPECT_EQ(p.out(), Expand(c.out, dir.path().string()));
  EXPECT_EQ(p.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckConfigTest,
    testing::Values(
        CheckCase{"Clean", kClean, "", 0},
        CheckCase{"NoFile", "", "error: config file not exists (<dir>/config.yaml)\n", 2},
        CheckCase{"NotYaml", "name: [moxname\n",
                  "error: line 2, column 1: end of sequence flow not found\n", 2},
        CheckCase{"EmptyFile", "# nothing\n",
                  "error: port: empty, but the RPC service needs a port from 1 to 65535\n"
                  "error: name: missing: the RPC service is registered and called under it\n"
                  "error: nacos: missing: the RPC endpoint is registered in Nacos\n"
                  "error: center: missing: the service registers on the center server\n"
                  "error: server_table_name: missing: the names are read from this table\n"
                  "error: apps: empty: no application has names to hand out\n",
                  2},
        CheckCase{"PortNotANumber", CleanWith("port: \"8000\"", "port: \"abc\""),
                  "error: port: \"abc\" is not a port from 1 to 65535\n", 2},
        CheckCase{"PortsOutOfRange",
                  CleanWith("port: \"8000\"", "port: \"0.0.0.0:70000\"\nhttpport: x"),
                  "error: port: \"0.0.0.0:70000\" does not end in a port from 1 to 65535\n"
                  "error: httpport: \"x\" is not a port from 1 to 65535\n",
                  2},
        CheckCase{"SectionPorts",
                  CleanWith("  port: \"1\"\n", "  port: \"\"\n") + "recycle_timeout: 5\n",
                  "error: maindb.port: empty, but the database connection needs a port from 1 "
                  "to 65535\n",
                  2},
        CheckCase{"PortIsAList", CleanWith("port: \"8000\"", "port: [1, 2]"),
                  "error: port: a list is not a text (line 3)\n", 2},
        CheckCase{"ValuesThatDoNotFit",
                  CleanWith("name: moxname\n", "name: moxname\nloglevel: 300\nworkers: many\n"),
                  "error: loglevel: `300` is out of range for a signed 8-bit integer (line 2)\n"
                  "error: workers: `many` is not an unsigned 32-bit integer (line 3)\n",
                  2},
        CheckCase{"NegativeSizes",
                  CleanWith("  user: mox\n", "  user: mox\n  max_conn: -1\n") +
                      "  tcp_read_buf_size: -5\n",
                  "error: maindb.max_conn: -1 is negative\n"
                  "error: center.tcp_read_buf_size: -5 is negative\n",
                  2},
        CheckCase{"NegativeRecycleTimeout", kClean + "recycle_timeout: -1\n",
                  "warning: recycle_timeout: -1 is negative: every name handed out goes back at "
                  "once\n",
                  0},
        CheckCase{"NoSections", kName + kTable + kRest + kMainDB,
                  "error: nacos: missing: the RPC endpoint is registered in Nacos\n"
                  "error: center: missing: the service registers on the center server\n",
                  2},
        CheckCase{"NoDatabase", kName + kTable + kRest + kNacos + kCenter,
                  "error: maindb.host: missing: the applications' names are read there\n", 2},
        CheckCase{"MissingNameAndTable", kRest + kNacos + kMainDB + kCenter,
                  "error: name: missing: the RPC service is registered and called under it\n"
                  "error: server_table_name: missing: the names are read from this table\n",
                  2},
        CheckCase{"EmptyApps", CleanWith("apps:\n  game: \"g-\"\n", "apps: {}\n"),
                  "error: apps: empty: no application has names to hand out\n", 2},
        CheckCase{"EmptyPrefix", CleanWith("  game: \"g-\"\n", "  game: \"g-\"\n  chat: \"\"\n"),
                  "error: apps.chat: empty prefix: it would take every name of the table\n", 2},
        CheckCase{"Wildcards", CleanWith("  game: \"g-\"\n", "  game: \"g%\"\n  chat: \"c_\"\n"),
                  "warning: apps.chat: prefix \"c_\" holds the LIKE wildcard % or _, which the "
                  "names query reads as a pattern\n"
                  "warning: apps.game: prefix \"g%\" holds the LIKE wildcard % or _, which the "
                  "names query reads as a pattern\n",
                  0},
        CheckCase{"OverlappingPrefixes",
                  CleanWith("  game: \"g-\"\n",
                            "  game: \"g-\"\n  gamepro: \"G-pro\"\n  hall: "
                            "\"h-\"\n"),
                  "warning: apps.game: prefix \"g-\" overlaps \"G-pro\" of apps.gamepro: a name "
                  "may match both\n",
                  0},
        // `_` matches any one character, so "x_1" and "xa" both take "xa1".
        CheckCase{"OverlapThroughAWildcard",
                  CleanWith("  game: \"g-\"\n", "  a: \"x_1\"\n  b: \"xa\"\n"),
                  "warning: apps.a: prefix \"x_1\" holds the LIKE wildcard % or _, which the "
                  "names query reads as a pattern\n"
                  "warning: apps.a: prefix \"x_1\" overlaps \"xa\" of apps.b: a name may match "
                  "both\n",
                  0},
        CheckCase{"UnknownKeys",
                  CleanWith("name: moxname\n", "nmae: x\nname: moxname\n") + "  pasword: x\n" +
                      "maindb_host: y\n",
                  "warning: nmae: unknown key, ignored; did you mean name? (line 1)\n"
                  "warning: center.pasword: unknown key, ignored; did you mean center.password? "
                  "(line 19)\n"
                  "warning: maindb_host: unknown key, ignored; did you mean maindb? (line 20)\n",
                  0},
        CheckCase{"EmptyAndMultiLineKeys", kClean + "\"\": x\n\"a\\nb\": y\n",
                  "warning: \"\": unknown key, ignored; did you mean name? (line 18)\n"
                  "warning: \"a\\x0ab\": unknown key, ignored; did you mean name? (line 19)\n",
                  0},
        CheckCase{"UnknownKeyBesideAnError",
                  CleanWith("  port: \"1\"\n", "  port: \"1\"\n  hots: z\n  max_idle: x\n"),
                  "error: maindb.max_idle: `x` is not a signed 64-bit integer (line 14)\n"
                  "warning: maindb.hots: unknown key, ignored; did you mean maindb.host? (line "
                  "13)\n",
                  2},
        CheckCase{"SecretFiles",
                  CleanWith("  user: mox\n", "  user: mox\n  pass_file: db.pass\n") +
                      "  password_file: " + "/nonexistent/center.pass\n",
                  "error: center.password_file: open /nonexistent/center.pass: No such file or "
                  "directory\n",
                  2,
                  {{"db.pass", "s3cret\n", 0600}}},
        CheckCase{"SecretFileReadableByOthers",
                  CleanWith("  user: mox\n", "  user: mox\n  pass_file: db.pass\n"),
                  "error: maindb.pass_file: <dir>/db.pass may be read by others (mode 0644): "
                  "refused; chmod o-r it\n",
                  2,
                  {{"db.pass", "s3cret\n", 0644}}},
        CheckCase{"SecretFileEmpty",
                  CleanWith("  user: mox\n", "  user: mox\n  pass_file: db.pass\n"),
                  "error: maindb.pass_file: the first line of <dir>/db.pass is empty\n",
                  2,
                  {{"db.pass", "\nsecond\n", 0640}}},
        CheckCase{"SecretBesideInline",
                  CleanWith("  user: mox\n", "  user: mox\n  pass: a\n  pass_file: db.pass\n"),
                  "error: maindb.pass_file: given beside maindb.pass: keep one of them\n",
                  2,
                  {{"db.pass", "s3cret\n", 0600}}},
        // The administration port's key, inline or from its file, as the start-up judges it.
        CheckCase{"TokenFile",
                  kClean + "http_token_file: key.txt\n",
                  "",
                  0,
                  {{"key.txt", "k3y\n", 0600}}},
        CheckCase{"TokenBesideItsFile",
                  kClean + "http_token: k3y\nhttp_token_file: key.txt\n",
                  "error: http_token_file: given beside http_token: keep one of them\n",
                  2,
                  {{"key.txt", "k3y\n", 0600}}},
        CheckCase{"TokenWithABlank", kClean + "http_token: \"k3y k3y\"\n",
                  "error: http_token: holds a blank or a control character\n", 2},
        CheckCase{"TokenFileWithATab",
                  kClean + "http_token_file: key.txt\n",
                  "error: http_token_file: the first line of <dir>/key.txt holds a blank or a "
                  "control character\n",
                  2,
                  {{"key.txt", "k3y\tk3y\n", 0600}}},
        CheckCase{"TokenFileReadableByOthers",
                  kClean + "http_token_file: key.txt\n",
                  "error: http_token_file: <dir>/key.txt may be read by others (mode 0644): "
                  "refused; chmod o-r it\n",
                  2,
                  {{"key.txt", "k3y\n", 0644}}}),
    [](const auto& tp) { return tp.param.name; });

// --config PATH reads that file, relative to the working directory or absolute; a start-up that
// cannot find it says so with the path and status 2, as for config.yaml.
TEST(ConfigFlag, MissingFileNamesItsPath) {
  TempDir dir;
  dir.Write("config.yaml", kClean);  // not the one asked for
  Process p(MOXNAME_BINARY, {"--config", "etc/moxname.yaml"}, dir.path());
  ASSERT_EQ(p.Exit(), 2) << p.err();
  EXPECT_EQ(p.out(), "Working Directory: " + dir.path().string() + "/\n");
  EXPECT_EQ(p.err(),
            "panic: config file not exists (" + dir.path().string() + "/etc/moxname.yaml)\n");
}

// A service started with --config on a file in another folder serves as with config.yaml, and
// logs one warn line naming its unknown keys with the nearest known ones.
TEST(ConfigFlag, StartsFromAnotherFileAndNamesUnknownKeys) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir etc;
  TempDir cwd;
  etc.Write("moxname.yaml", "name: moxname\n" + moxtest::RPCPortYaml() +
                                "httpport: \"\"\nrecycle_timout: 3\n" + platform.Yaml() +
                                "  pasword: x\n");
  const std::string path = (etc.path() / "moxname.yaml").string();
  Process p(MOXNAME_BINARY, {"--config", path}, cwd.path());
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
  std::vector<std::string> warned;
  for (const auto& r : Records(p.err())) {
    if (r.value("level", "") == "warn" && r.value("msg", "").starts_with("unknown")) {
      warned.push_back(r.value("msg", ""));
    }
  }
  EXPECT_EQ(
      warned,
      std::vector<std::string>{"unknown config keys ignored: recycle_timout (did you mean "
                               "recycle_timeout?), center.pasword (did you mean center.password?)"})
      << p.err();
}

}  // namespace
