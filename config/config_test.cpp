#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "config/config.hpp"
#include "xlog/xlog.hpp"

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test_XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Root() const { return path_.string() + "/"; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// Every key of the file lands in its field, with the section types and scalar texts as given.
TEST(LoadConfigByFile, EveryKeyReachesItsField) {
  TempDir dir;
  const std::string file = dir.Write("config.yaml", R"(loglevel: -1
name: moxname
port: 8080
httpport: "8081"
server_table_name: servers
recycle_timeout: 30
unknown_key: [1, 2]
nacos:
  namespaceid: public
  ip: 127.0.0.1
  port: 8848
maindb:
  host: 127.0.0.1
  port: 3306
  dbname: names
  user: mox
  pass: secret
  charset: utf8mb4
  max_idle: 4
  max_conn: 0x10
  read_timeout: 5
  write_timeout: 7
  extra: ignored
center:
  ip: 127.0.0.1
  port: 9000
  name: moxname-1
  version: 4294967295
  timeout: 7
  password: pw
  tcp_read_buf_size: 1024
  tcp_write_buf_size: 2048
  connect_retry_count: 3
apps:
  game: g_
  chat: true
  empty:
)");
  config::Config c;
  ASSERT_FALSE(config::LoadConfigByFile(file, c)) << "load failed";
  EXPECT_EQ(c.LogLevel, -1);
  EXPECT_EQ(c.Name, "moxname");
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.HTTPPort, "8081");
  EXPECT_EQ(c.ServerTableName, "servers");
  EXPECT_EQ(c.RecycleTimeout, 30);
  ASSERT_TRUE(c.Nacos);
  EXPECT_EQ(c.Nacos->NamesapceID, "public");
  EXPECT_EQ(c.Nacos->IP, "127.0.0.1");
  EXPECT_EQ(c.Nacos->Port, 8848u);
  ASSERT_TRUE(c.MainDB);
  EXPECT_EQ(c.MainDB->Host, "127.0.0.1");
  EXPECT_EQ(c.MainDB->Port, "3306");
  EXPECT_EQ(c.MainDB->Dbname, "names");
  EXPECT_EQ(c.MainDB->User, "mox");
  EXPECT_EQ(c.MainDB->Pass, "secret");
  EXPECT_EQ(c.MainDB->Charset, "utf8mb4");
  EXPECT_EQ(c.MainDB->MaxIdleConnection, 4);
  EXPECT_EQ(c.MainDB->MaxConnection, 16);
  EXPECT_EQ(c.MainDB->ReadTimeout, 5);
  EXPECT_EQ(c.MainDB->WriteTimeout, 7);
  ASSERT_TRUE(c.Center);
  EXPECT_EQ(c.Center->IP, "127.0.0.1");
  EXPECT_EQ(c.Center->Port, 9000);
  EXPECT_EQ(c.Center->Name, "moxname-1");
  EXPECT_EQ(c.Center->Version, 4294967295u);
  EXPECT_EQ(c.Center->Timeout, 7);
  EXPECT_EQ(c.Center->Password, "pw");
  EXPECT_EQ(c.Center->TCPReadBufSize, 1024);
  EXPECT_EQ(c.Center->TCPWriteBufSize, 2048);
  EXPECT_EQ(c.Center->ConnectRetryCount, 3);
  const std::map<std::string, std::string> apps{{"game", "g_"}, {"chat", "true"}, {"empty", ""}};
  EXPECT_EQ(c.Apps, apps);

  // The loaded record is the published one.
  const auto published = config::Data();
  EXPECT_EQ(published->Name, "moxname");
  ASSERT_TRUE(published->MainDB);
  EXPECT_EQ(published->MainDB->MaxConnection, 16);
}

struct EmptyCase {
  const char* name;
  const char* yaml;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyValuesTest : public testing::TestWithParam<EmptyCase> {};

// An empty file, comments only, or keys with null values leave every field at its zero value and
// every section absent.
TEST_P(EmptyValuesTest, LeaveZeroValues) {
  config::Config c;
  ASSERT_FALSE(config::Unmarshal(GetParam().yaml, c));
  EXPECT_EQ(c.LogLevel, 0);
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Port, "");
  EXPECT_EQ(c.RecycleTimeout, 0);
  EXPECT_FALSE(c.Nacos);
  EXPECT_FALSE(c.MainDB);
  EXPECT_FALSE(c.Center);
  EXPECT_TRUE(c.Apps.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmptyValuesTest,
    testing::Values(EmptyCase{"EmptyFile", ""}, EmptyCase{"CommentsOnly", "# nothing\n\n"},
                    EmptyCase{"Nulls",
                              "loglevel:\nname: ~\nport: null\nrecycle_timeout:\n"
                              "nacos:\nmaindb: ~\ncenter:\napps:\n"}),
    [](const auto& tp) { return tp.param.name; });

// An empty section is present with zero fields, unlike a missing one.
TEST(Unmarshal, EmptySectionIsPresent) {
  config::Config c;
  ASSERT_FALSE(config::Unmarshal("maindb: {}\n", c));
  ASSERT_TRUE(c.MainDB);
  EXPECT_EQ(c.MainDB->Host, "");
  EXPECT_FALSE(c.Nacos);
}

struct IntCase {
  const char* yaml;
  bool ok;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.yaml; }

class IntegerRangeTest : public testing::TestWithParam<IntCase> {};

// Integers are taken exactly when they fit their field; out of range, fractions, words and
// quoted texts fail, and a failed decode leaves the target untouched.
TEST_P(IntegerRangeTest, FitsOrFails) {
  config::Config c;
  c.Name = "before";
  const base::Error err = config::Unmarshal(std::string(GetParam().yaml) + "name: after\n", c);
  EXPECT_EQ(!err, GetParam().ok) << GetParam().yaml << " -> " << err.Text();
  EXPECT_EQ(c.Name, GetParam().ok ? "after" : "before");
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntegerRangeTest,
    testing::Values(
        IntCase{"loglevel: 127\n", true}, IntCase{"loglevel: -128\n", true},
        IntCase{"loglevel: 128\n", false}, IntCase{"loglevel: -129\n", false},
        IntCase{"loglevel: a\n", false}, IntCase{"loglevel: '1'\n", false},
        IntCase{"recycle_timeout: 9223372036854775807\n", true},
        IntCase{"recycle_timeout: -9223372036854775808\n", true},
        IntCase{"recycle_timeout: 9223372036854775808\n", false},
        IntCase{"recycle_timeout: 99999999999999999999999\n", false},
        IntCase{"recycle_timeout: 1e3\n", false}, IntCase{"recycle_timeout: 0x\n", false},
        IntCase{"nacos: {port: 18446744073709551615}\n", true},
        IntCase{"nacos: {port: 18446744073709551616}\n", false},
        IntCase{"nacos: {port: -1}\n", false}, IntCase{"center: {version: 4294967295}\n", true},
        IntCase{"center: {version: 4294967296}\n", false}, IntCase{"center: {port: [1]}\n", false},
        IntCase{"maindb: {max_conn: many}\n", false}, IntCase{"io_threads: 4294967295\n", true},
        IntCase{"io_threads: -1\n", false}, IntCase{"workers: 4294967296\n", false},
        IntCase{"maindb: {max_idle: !!int 3}\n", true},
        IntCase{"maindb: {max_idle: !!str 3}\n", false}),
    [](const auto& tp) {
      std::string name;
      for (const char* c = tp.param.yaml; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
          name += *c;
        } else if (*c == '-') {
          name += "Minus";
        }
      }
      return name;
    });

// Reading fails with the read text when the path is a directory and with the open text when it
// is missing; nothing is published either way.
TEST(LoadConfigByFile, ReadFailuresPublishNothing) {
  TempDir dir;
  const std::string good = dir.Write("good.yaml", "name: published\n");
  config::Config c;
  ASSERT_FALSE(config::LoadConfigByFile(good, c));

  std::filesystem::create_directory(dir.Root() + "sub.yaml");
  config::Config d;
  base::Error err = config::LoadConfigByFile(dir.Root() + "sub.yaml", d);
  EXPECT_EQ(err.Text(),
            "failed to read config file: read " + dir.Root() + "sub.yaml: Is a directory");
  err = config::LoadConfigByFile(dir.Root() + "none.yaml", d);
  EXPECT_EQ(err.Text(), "failed to read config file: open " + dir.Root() +
                            "none.yaml: No such file or directory");
  const std::string bad = dir.Write("bad.yaml", "name: changed\nloglevel: 1000\n");
  err = config::LoadConfigByFile(bad, d);
  EXPECT_EQ(err.Text().rfind("failed to unmarshal file content: line 2: loglevel:", 0), 0u)
      << err.Text();
  EXPECT_EQ(config::Data()->Name, "published");
}

// A file over 16 MiB is refused before it is read, with its size in the reason; nesting deeper
// than the reader allows names the line.
TEST(LoadConfigByFile, RefusesHugeFilesAndDeepNesting) {
  TempDir dir;
  const std::string huge = dir.Write("huge.yaml", "name: x\n");
  std::filesystem::resize_file(huge, 16 * 1024 * 1024 + 1);
  config::Config c;
  EXPECT_EQ(
      config::LoadConfigByFile(huge, c).Text(),
      "failed to read config file: " + huge + " is 16777217 bytes, more than the 16777216 allowed");
  const std::string limit = dir.Write("limit.yaml", "name: x\n");
  std::filesystem::resize_file(limit, 16 * 1024 * 1024);
  EXPECT_EQ(config::LoadConfigByFile(limit, c).Text().rfind("failed to read", 0),
            std::string::npos);

  const std::string deep = dir.Write("deep.yaml", "name: x\napps:\n  a: " + std::string(5000, '[') +
                                                      std::string(5000, ']') + "\n");
  const std::string err = config::LoadConfigByFile(deep, c).Text();
  EXPECT_EQ(err.rfind("failed to unmarshal file content: line 3, column ", 0), 0u) << err;
  EXPECT_NE(err.find("levels deep"), std::string::npos) << err;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Loads `root`/config.yaml with 200 MB more address space than the process has now.
void InitWithLittleMemory(const std::string& root) {
  std::filesystem::current_path(root);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (200u << 20);
  ::setrlimit(RLIMIT_AS, &rl);
  config::Init();
  std::exit(0);
}

// Memory running out while the file is decoded ends the start-up with exit status 2 and the
// reason, not with an abort. (The sanitizers' allocators abort on exhaustion by design.)
TEST(InitDeathTest, OutOfMemoryExitsWithStatus2) {
  TempDir dir;
  std::string big = "name: x\nlist:\n";
  while (big.size() < 12 * 1024 * 1024) {
    big += "  - a\n";
  }
  dir.Write("config.yaml", big);
  EXPECT_EXIT(InitWithLittleMemory(dir.Root()), testing::ExitedWithCode(2),
              "panic: failed to .*out of memory");
}
#endif

// Only "does not exist" answers make a path missing; other failures of the status query, such
// as a name that is too long, count as existing.
TEST(FileIsExist, OnlyMissingPathsAreMissing) {
  TempDir dir;
  const std::string file = dir.Write("f", "");
  EXPECT_TRUE(config::FileIsExist(file));
  EXPECT_TRUE(config::FileIsExist(dir.Root()));
  EXPECT_FALSE(config::FileIsExist(dir.Root() + "missing"));
  EXPECT_FALSE(config::FileIsExist(file + "/below-a-file"));
  EXPECT_TRUE(config::FileIsExist(dir.Root() + std::string(300, 'n')));
}

// The root is the working directory with a trailing slash.
TEST(RootDir, IsWorkingDirectoryWithSlash) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Root());
  const std::string root = config::RootDir();
  std::filesystem::current_path(before);
  EXPECT_EQ(root, std::filesystem::canonical(dir.Root()).string() + "/");
}

// A working directory that no longer exists cannot be determined: the root is empty.
TEST(RootDir, EmptyWhenWorkingDirectoryIsGone) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directory(dir.Root() + "gone");
  std::filesystem::current_path(dir.Root() + "gone");
  std::filesystem::remove(dir.Root() + "gone");
  const std::string root = config::RootDir();
  std::filesystem::current_path(before);
  EXPECT_EQ(root, "");
}

struct RecycleCase {
  const char* name;
  const char* yaml;
  std::int64_t published;
};

void PrintTo(const RecycleCase& c, std::ostream* os) { *os << c.name; }

class RecycleDefaultTest : public testing::TestWithParam<RecycleCase> {};

// Loading publishes a recycle timeout of 15 for 0 or a missing key and keeps any other value,
// negative ones included.
TEST_P(RecycleDefaultTest, PublishedValue) {
  TempDir dir;
  dir.Write("config.yaml", GetParam().yaml);
  ASSERT_FALSE(config::Load(dir.Root()));
  EXPECT_EQ(config::Data()->RecycleTimeout, GetParam().published);
  EXPECT_EQ(config::Data()->Name, "n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecycleDefaultTest,
    testing::Values(RecycleCase{"Zero", "name: n\nport: 1\nrecycle_timeout: 0\n", 15},
                    RecycleCase{"Missing", "name: n\nport: 1\n", 15},
                    RecycleCase{"Negative", "name: n\nport: 1\nrecycle_timeout: -3\n", -3},
                    RecycleCase{"Set", "name: n\nport: 1\nrecycle_timeout: 40\n", 40}),
    [](const auto& tp) { return tp.param.name; });

// A root without config.yaml is refused with the path in the message.
TEST(Load, MissingFileNamesThePath) {
  TempDir dir;
  EXPECT_EQ(config::Load(dir.Root()).Text(),
            "config file not exists (" + dir.Root() + "config.yaml)");
}

struct CheckCase {
  const char* name;
  const char* yaml;
  const char* refused;  // what Check says; empty: accepted
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckTest : public testing::TestWithParam<CheckCase> {};

// Ports that are not a number from 1 to 65535, thread counts above 256 and negative sizes,
// counts and time-outs are refused, each naming its key; the settings' own meanings of empty and
// 0 stay.
TEST_P(CheckTest, RefusesWhatCannotRun) {
  config::Config c;
  ASSERT_FALSE(config::Unmarshal(GetParam().yaml, c)) << GetParam().yaml;
  EXPECT_EQ(config::Check(c).Text(), GetParam().refused);
}

#define RPC "port: \"8080\"\n"
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTest,
    testing::Values(
        // The RPC port.
        CheckCase{"Port99999", "port: \"99999\"\n",
                  "port: \"99999\" is not a port from 1 to 65535"},
        CheckCase{"Port65536", "port: 65536\n", "port: \"65536\" is not a port from 1 to 65535"},
        CheckCase{"PortHuge", "port: \"4294967297\"\n",
                  "port: \"4294967297\" is not a port from 1 to 65535"},
        CheckCase{"Port0", "port: \"0\"\n", "port: \"0\" is not a port from 1 to 65535"},
        CheckCase{"PortMinus1", "port: \"-1\"\n", "port: \"-1\" is not a port from 1 to 65535"},
        CheckCase{"PortPlus80", "port: \"+80\"\n", "port: \"+80\" is not a port from 1 to 65535"},
        CheckCase{"PortWord", "port: abc\n", "port: \"abc\" is not a port from 1 to 65535"},
        CheckCase{"PortEmpty", "port: \"\"\n",
                  "port: empty, but the RPC service needs a port from 1 to 65535"},
        CheckCase{"PortMissing", "name: n\n",
                  "port: empty, but the RPC service needs a port from 1 to 65535"},
        CheckCase{"HostPort99999", "port: \"127.0.0.1:99999\"\n",
                  "port: \"127.0.0.1:99999\" does not end in a port from 1 to 65535"},
        CheckCase{"HostPortWord", "port: \"127.0.0.1:rpc\"\n",
                  "port: \"127.0.0.1:rpc\" does not end in a port from 1 to 65535"},
        CheckCase{"HostNoPort", "port: \"127.0.0.1:\"\n",
                  "port: \"127.0.0.1:\" does not end in a port from 1 to 65535"},
        CheckCase{"PortLineBreak", "port: \"80\\n1\"\n",
                  "port: \"80\\x0a1\" is not a port from 1 to 65535"},
        CheckCase{"Port1", "port: \"1\"\n", ""}, CheckCase{"Port65535", "port: 65535\n", ""},
        CheckCase{"LeadingZeros", "port: \"008080\"\n", ""},
        CheckCase{"ColonPort", "port: \":8080\"\n", ""},
        CheckCase{"HostPort", "port: \"127.0.0.1:65535\"\n", ""},
        CheckCase{"HostNamePort", "port: \"localhost:1\"\n", ""},
        // The HTTP port: empty switches it off.
        CheckCase{"HTTPPortEmpty", RPC "httpport: \"\"\n", ""},
        CheckCase{"HTTPPortIPv6", RPC "httpport: \"[::1]:8090\"\n", ""},
        CheckCase{"HTTPPortLoopback", RPC "httpport: \"127.0.0.1:8090\"\n", ""},
        CheckCase{"HTTPPort0", RPC "httpport: \"0\"\n",
                  "httpport: \"0\" is not a port from 1 to 65535"},
        CheckCase{"HTTPPort99999", RPC "httpport: 99999\n",
                  "httpport: \"99999\" is not a port from 1 to 65535"},
        CheckCase{"HTTPPortIPv6Zero", RPC "httpport: \"[::1]:0\"\n",
                  "httpport: \"[::1]:0\" does not end in a port from 1 to 65535"},
        // The database port, when there is a database.
        CheckCase{"MainDBPort99999", RPC "maindb: {host: h, port: \"99999\"}\n",
                  "maindb.port: \"99999\" is not a port from 1 to 65535"},
        CheckCase{"MainDBPortMissing", RPC "maindb: {host: h}\n",
                  "maindb.port: empty, but the database connection needs a port from 1 to 65535"},
        CheckCase{"MainDBPortHostPort", RPC "maindb: {host: h, port: \"h:3306\"}\n",
                  "maindb.port: \"h:3306\" is not a port from 1 to 65535"},
        CheckCase{"MainDBPortNoHost", RPC "maindb: {host: \"\", port: x}\n", ""},
        CheckCase{"MainDBPort", RPC "maindb: {host: h, port: 3306}\n", ""},
        // The Nacos and center ports, when their section is there.
        CheckCase{"NacosPort0", RPC "nacos: {ip: h, port: 0}\n",
                  "nacos.port: 0 is not a port from 1 to 65535"},
        CheckCase{"NacosPortMissing", RPC "nacos: {ip: h}\n",
                  "nacos.port: 0 is not a port from 1 to 65535"},
        CheckCase{"NacosPort65536", RPC "nacos: {port: 65536}\n",
                  "nacos.port: 65536 is not a port from 1 to 65535"},
        CheckCase{"NacosPort65535", RPC "nacos: {port: 65535}\n", ""},
        CheckCase{"CenterPort0", RPC "center: {port: 0}\n",
                  "center.port: 0 is not a port from 1 to 65535"},
        CheckCase{"CenterPortMinus1", RPC "center: {port: -1}\n",
                  "center.port: -1 is not a port from 1 to 65535"},
        CheckCase{"CenterPort99999", RPC "center: {port: 99999}\n",
                  "center.port: 99999 is not a port from 1 to 65535"},
        CheckCase{"CenterPort1", RPC "center: {port: 1}\n", ""},
        // Threads.
        CheckCase{"IOThreads2000", RPC "io_threads: 2000\n", "io_threads: 2000 is more than 256"},
        CheckCase{"Workers257", RPC "workers: 257\n", "workers: 257 is more than 256"},
        CheckCase{"Threads256", RPC "io_threads: 256\nworkers: 256\n", ""},
        CheckCase{"ThreadsZero", RPC "io_threads: 0\nworkers: 0\n", ""},
        // Sizes, counts and time-outs: 0 keeps its default, below is refused.
        CheckCase{"MaxConnMinus8", RPC "maindb: {max_conn: -8}\n",
                  "maindb.max_conn: -8 is negative"},
        CheckCase{"MaxIdleMinus1", RPC "maindb: {max_idle: -1}\n",
                  "maindb.max_idle: -1 is negative"},
        CheckCase{"ReadTimeoutMinus1", RPC "maindb: {read_timeout: -1}\n",
                  "maindb.read_timeout: -1 is negative"},
        CheckCase{"WriteTimeoutMinus2", RPC "maindb: {write_timeout: -2}\n",
                  "maindb.write_timeout: -2 is negative"},
        CheckCase{"ReadBufMinus1", RPC "center: {port: 1, tcp_read_buf_size: -1}\n",
                  "center.tcp_read_buf_size: -1 is negative"},
        CheckCase{"WriteBufMinus1", RPC "center: {port: 1, tcp_write_buf_size: -1}\n",
                  "center.tcp_write_buf_size: -1 is negative"},
        CheckCase{"CenterTimeoutMinus1", RPC "center: {port: 1, timeout: -1}\n",
                  "center.timeout: -1 is negative"},
        CheckCase{"RetryCountMinus1", RPC "center: {port: 1, connect_retry_count: -1}\n",
                  "center.connect_retry_count: -1 is negative"},
        CheckCase{"ZerosKeepDefaults",
                  RPC "maindb: {max_conn: 0, max_idle: 0, read_timeout: 0, write_timeout: 0}\n"
                      "center: {port: 1, timeout: 0, tcp_read_buf_size: 0, tcp_write_buf_size: 0, "
                      "connect_retry_count: 0}\n",
                  ""},
        CheckCase{"NegativeRecycleTimeoutStays", RPC "recycle_timeout: -3\n", ""},
        // The administration port's key: one way of giving it, a text that fits a header, and
        // never its value in the reason.
        CheckCase{"HTTPToken", RPC "http_token: s3cr3t-t0ken\n", ""},
        CheckCase{"HTTPTokenFile", RPC "http_token_file: token.txt\n", ""},
        CheckCase{"HTTPTokenAndFile", RPC "http_token: s3cr3t\nhttp_token_file: token.txt\n",
                  "http_token_file: given beside http_token: keep one of them"},
        CheckCase{"HTTPTokenBlank", RPC "http_token: \"s3cr3t t0ken\"\n",
                  "http_token: holds a blank or a control character"},
        CheckCase{"HTTPTokenLineBreak", RPC "http_token: \"s3cr3t\\nX-Admin: 1\"\n",
                  "http_token: holds a blank or a control character"},
        // The other secrets: inline or as a file, not both.
        CheckCase{"MainDBPassAndFile", RPC "maindb: {pass: s3cr3t, pass_file: db.pass}\n",
                  "maindb.pass_file: given beside maindb.pass: keep one of them"},
        CheckCase{"CenterPasswordAndFile",
                  RPC "center: {port: 1, password: s3cr3t, password_file: c.pass}\n",
                  "center.password_file: given beside center.password: keep one of them"},
        CheckCase{"SecretFilesAlone",
                  RPC "maindb: {pass_file: db.pass}\ncenter: {port: 1, password_file: c.pass}\n",
                  ""},
        // Every refusal at once, in the order of the record.
        CheckCase{"EveryRefusal",
                  "port: \"0\"\nio_threads: 2000\nmaindb: {max_conn: -8}\ncenter: {port: 0}\n",
                  "port: \"0\" is not a port from 1 to 65535; io_threads: 2000 is more than 256; "
                  "maindb.max_conn: -8 is negative; center.port: 0 is not a port from 1 to 65535"}),
    [](const auto& tp) { return tp.param.name; });
#undef RPC

// A refused file stops the load with every reason and publishes nothing; the load logs nothing
// either, its threshold untouched.
TEST(Load, RefusedFilePublishesNothing) {
  TempDir dir;
  config::Config before;
  before.Name = "before";
  config::Publish(std::make_shared<const config::Config>(before));
  dir.Write("config.yaml", "name: after\nport: \"127.0.0.1:99999\"\nworkers: 2000\n");
  testing::internal::CaptureStderr();
  const base::Error err = config::Load(dir.Root());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(err.Text(),
            "invalid config file: port: \"127.0.0.1:99999\" does not end in a port from 1 to "
            "65535; workers: 2000 is more than 256");
  EXPECT_EQ(config::Data()->Name, "before");
}

// Only a regular file is read, at once, whatever else the name leads to: a FIFO without a writer
// (which an open would wait on for ever), a device, a socket; a link to a regular file is read.
TEST(LoadConfigByFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.Root() + "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.Root() + "null.yaml";
  std::filesystem::create_symlink("/dev/null", device);
  const std::string sock = dir.Root() + "sock.yaml";
  const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string regular = dir.Write("regular.yaml", "name: linked\n");
  const std::string link = dir.Root() + "link.yaml";
  std::filesystem::create_symlink(regular, link);

  struct Case {
    std::string path, want;
  };
  for (const Case& c : {Case{fifo, fifo + " is a FIFO, not a regular file"},
                        Case{device, device + " is a character device, not a regular file"},
                        Case{sock, sock + " is a socket, not a regular file"}}) {
    auto loading = std::async(std::launch::async, [&c] {
      config::Config target;
      return config::LoadConfigByFile(c.path, target).Text();
    });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Held in the open: a writer that comes and goes lets it go and ends the read, so the
      // test can end.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << c.path << ": still loading after 10 s";
      loading.wait();
      continue;
    }
    EXPECT_EQ(loading.get(), "failed to read config file: " + c.want);
  }
  ::close(sfd);
  config::Config target;
  EXPECT_FALSE(config::LoadConfigByFile(link, target));
  EXPECT_EQ(target.Name, "linked");
}

struct LevelCase {
  const char* name;
  int loglevel;
  bool recycle_line;  // "RecycleTimeout: 15 s" written by the load itself
  bool debug_line;    // a debug record written after the load
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LoadLogLevelTest : public testing::TestWithParam<LevelCase> {};

// The threshold from loglevel is in force before the recycle timeout is logged: -1 lets debug
// records through, 1 hides the recycle timeout line itself.
TEST_P(LoadLogLevelTest, ThresholdAppliesFromTheLoadOn) {
  TempDir dir;
  dir.Write("config.yaml", "port: 1\nloglevel: " + std::to_string(GetParam().loglevel) + "\n");
  testing::internal::CaptureStderr();
  const base::Error err = config::Load(dir.Root());
  xlog::Debugf("debug probe {}", GetParam().name);
  const std::string err_out = testing::internal::GetCapturedStderr();
  xlog::SetLevel(0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(err_out.find("\"RecycleTimeout: 15 s\"") != std::string::npos, GetParam().recycle_line)
      << err_out;
  EXPECT_EQ(err_out.find("debug probe") != std::string::npos, GetParam().debug_line) << err_out;
}

INSTANTIATE_TEST_SUITE_P(Table, LoadLogLevelTest,
                         testing::Values(LevelCase{"Debug", -1, true, true},
                                         LevelCase{"Info", 0, true, false},
                                         LevelCase{"Warn", 1, false, false}),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace

namespace {

// The YAML of `path` ("maindb.port") set to `value`, in its section when it has one.
std::string YamlOf(const std::string& path, const std::string& value) {
  const auto dot = path.find('.');
  if (dot == std::string::npos) {
    return path + ": " + value + "\n";
  }
  return path.substr(0, dot) + ":\n  " + path.substr(dot + 1) + ": " + value + "\n";
}

class KnownKeyTest : public testing::TestWithParam<std::string> {};

// The keys the unknown-key warning knows are the keys the decoder reads: a list given to one
// fails decoding under that key's name (an unread key would be ignored), the key itself is never
// called unknown, and a misspelling of it is, with the key as the nearest.
TEST_P(KnownKeyTest, DecodedAndNeverUnknown) {
  const std::string& key = GetParam();
  config::Config cfg;
  const auto problems = config::DecodeProblems(YamlOf(key, "[1]"), cfg);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].key, key);
  EXPECT_TRUE(config::UnknownKeys(YamlOf(key, "1")).empty());
  const auto unknown = config::UnknownKeys(YamlOf(key + "x", "1"));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].key, key + "x");
  EXPECT_EQ(config::FormatProblem(unknown[0]),
            "warning: " + key + "x: unknown key, ignored; did you mean " + key + "? (line " +
                (key.find('.') == std::string::npos ? "1" : "2") + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KnownKeyTest,
    testing::Values("loglevel", "name", "port", "httpport", "server_table_name", "recycle_timeout",
                    "io_threads", "workers", "nacos", "maindb", "center", "apps",
                    "nacos.namespaceid", "nacos.ip", "nacos.port", "maindb.host", "maindb.port",
                    "maindb.dbname", "maindb.user", "maindb.pass", "maindb.pass_file",
                    "maindb.charset", "maindb.max_idle", "maindb.max_conn", "maindb.read_timeout",
                    "maindb.write_timeout", "center.ip", "center.port", "center.name",
                    "center.version", "center.timeout", "center.password", "center.password_file",
                    "center.tcp_read_buf_size", "center.tcp_write_buf_size",
                    "center.connect_retry_count", "http_token", "http_token_file"),
    [](const auto& p) {
      std::string name = p.param;
      for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

// The secret files' first line becomes the field at load, from the folder of the file; the
// published record holds the secret, the file name stays.
TEST(Load, SecretFilesFillTheirFields) {
  TempDir dir;
  const std::string db = dir.Write("db.pass", "from-file\nsecond line\n");
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  const std::string center = dir.Write("center.pass", "center-secret\r\n");
  ASSERT_EQ(::chmod(center.c_str(), 0640), 0);
  dir.Write("config.yaml",
            "port: 1\nmaindb:\n  pass_file: db.pass\ncenter:\n  port: 2\n"
            "  password_file: " +
                center + "\n");
  testing::internal::CaptureStderr();
  const base::Error err = config::Load(dir.Root());
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.Text();
  const auto published = config::Data();
  ASSERT_TRUE(published->MainDB && published->Center);
  EXPECT_EQ(published->MainDB->Pass, "from-file");
  EXPECT_EQ(published->Center->Password, "center-secret");
}

// The three secret files, each with its field, read by the same reader.
struct SecretKey {
  const char* key;
  bool header;  // the secret goes into a header: no blank, no control character
  // Names the file "secret.txt" in a fresh record and gives the field it fills.
  std::string* (*field)(config::Config&);
};

constexpr SecretKey kSecretKeys[] = {
    {"maindb.pass_file", false,
     [](config::Config& c) {
       c.MainDB.emplace();
       c.MainDB->PassFile = "secret.txt";
       return &c.MainDB->Pass;
     }},
    {"center.password_file", false,
     [](config::Config& c) {
       c.Center.emplace();
       c.Center->PasswordFile = "secret.txt";
       return &c.Center->Password;
     }},
    {"http_token_file", true,
     [](config::Config& c) {
       c.HTTPTokenFile = "secret.txt";
       return &c.HTTPToken;
     }},
};

struct SecretFileCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file at all
  mode_t mode;
  const char* secret;   // what the field becomes; nullptr: refused
  const char* refused;  // the refusal after "<key>: ", with {path} for the file's path
  // For the key of the administration port only, when it differs: a refusal, or nullptr for the
  // same outcome as the other keys.
  const char* header_refused = nullptr;
};

void PrintTo(const SecretFileCase& c, std::ostream* os) { *os << c.name; }

class SecretFileTest : public testing::TestWithParam<SecretFileCase> {};

constexpr const char* kUnfit = "the first line of {path} holds a blank or a control character";

// Each secret file gives its first line, without the line end, from the configuration's folder;
// a file that others may read, one that is missing, empty, past 64 KiB, or (for the port's key)
// whose first line would not fit a header is refused naming the key and the path, the field
// stays empty, and the reason never carries what the file holds.
TEST_P(SecretFileTest, FirstLineOrRefusal) {
  const SecretFileCase& c = GetParam();
  TempDir dir;
  const std::string folder = dir.Root().substr(0, dir.Root().size() - 1);
  const std::string path = folder + "/secret.txt";
  if (c.content) {
    dir.Write("secret.txt", *c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  }
  for (const SecretKey& k : kSecretKeys) {
    SCOPED_TRACE(k.key);
    config::Config cfg;
    std::string* field = k.field(cfg);
    const auto problems = config::SecretProblems(cfg, folder);
    const char* refused = k.header && c.header_refused != nullptr ? c.header_refused : c.refused;
    const char* secret = k.header && c.header_refused != nullptr ? nullptr : c.secret;
    if (secret != nullptr) {
      EXPECT_TRUE(problems.empty()) << config::FormatProblem(problems.front());
      EXPECT_EQ(*field, secret);
      continue;
    }
    ASSERT_EQ(problems.size(), 1u);
    std::string want = refused;
    want.replace(want.find("{path}"), 6, path);
    EXPECT_EQ(problems[0].key, k.key);
    EXPECT_EQ(problems[0].text, want);
    EXPECT_EQ(problems[0].severity, config::Problem::Severity::Error);
    EXPECT_EQ(*field, "");
    EXPECT_EQ(problems[0].text.find("s3cr3t"), std::string::npos) << problems[0].text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretFileTest,
    testing::Values(
        SecretFileCase{"OwnerOnly", "s3cr3t\n", 0600, "s3cr3t", nullptr},
        SecretFileCase{"GroupMayRead", "s3cr3t\n", 0640, "s3cr3t", nullptr},
        SecretFileCase{"ReadOnly", "s3cr3t", 0400, "s3cr3t", nullptr},
        SecretFileCase{"FirstLineOnly", "s3cr3t\r\nsecond line\n", 0600, "s3cr3t", nullptr},
        SecretFileCase{"ReadableByOthers", "s3cr3t\n", 0644, nullptr,
                       "{path} may be read by others (mode 0644): refused; chmod o-r it"},
        SecretFileCase{"OthersReadOnly", "s3cr3t\n", 0604, nullptr,
                       "{path} may be read by others (mode 0604): refused; chmod o-r it"},
        SecretFileCase{"Missing", std::nullopt, 0, nullptr,
                       "open {path}: No such file or directory"},
        SecretFileCase{"Empty", "", 0600, nullptr, "the first line of {path} is empty"},
        SecretFileCase{"EmptyFirstLine", "\ns3cr3t\n", 0600, nullptr,
                       "the first line of {path} is empty"},
        SecretFileCase{"AtTheCap", "s3cr3t\n" + std::string(64 * 1024 - 7, 'x'), 0600, "s3cr3t",
                       nullptr},
        SecretFileCase{"PastTheCap", "s3cr3t\n" + std::string(64 * 1024 - 6, 'x'), 0600, nullptr,
                       "{path} is 65537 bytes, more than the 65536 allowed"},
        // A password may hold a blank; a Bearer key may not.
        SecretFileCase{"Blank", "s3cr3t token\n", 0600, "s3cr3t token", nullptr, kUnfit},
        SecretFileCase{"Tab", "s3cr3t\t\n", 0600, "s3cr3t\t", nullptr, kUnfit}),
    [](const auto& tp) { return tp.param.name; });

// A directory or a FIFO in a secret file's place is refused at once, never waited on.
TEST(SecretFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.Root() + "secret.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.Root() + ".", fifo}) {
    auto read = std::async(std::launch::async,
                           [&path] { return config::ReadSecretFile("maindb.pass_file", path); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Held in the open: a writer that comes and goes lets it go.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << path << ": still reading after 10 s";
      read.wait();
      continue;
    }
    const auto secret = read.get();
    ASSERT_FALSE(secret.has_value()) << path;
    EXPECT_EQ(secret.error().key, "maindb.pass_file");
    EXPECT_EQ(secret.error().text, path + " is not a regular file");
  }
}

// Load reads the key file named relative to the configuration's folder (not the working
// directory) and publishes its line; a refused key file publishes nothing and logs nothing.
TEST(Load, ReadsTheTokenFile) {
  TempDir dir;
  dir.Write("token.txt", "s3cr3t\n");
  ASSERT_EQ(::chmod((dir.Root() + "token.txt").c_str(), 0600), 0);
  ASSERT_FALSE(std::filesystem::exists("token.txt"));  // the working directory has none
  dir.Write("config.yaml", "name: tok\nport: \"8080\"\nhttp_token_file: token.txt\n");
  testing::internal::CaptureStderr();
  const base::Error loaded = config::Load(dir.Root());
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(loaded) << loaded.Text();
  EXPECT_EQ(config::Data()->HTTPToken, "s3cr3t");
  EXPECT_EQ(config::Data()->HTTPTokenFile, "token.txt");

  ASSERT_EQ(::chmod((dir.Root() + "token.txt").c_str(), 0644), 0);
  dir.Write("config.yaml", "name: refused\nport: \"8080\"\nhttp_token_file: token.txt\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(config::Load(dir.Root()).Text(),
            "invalid config file: http_token_file: " + dir.Root() +
                "token.txt may be read by others (mode 0644): refused; chmod o-r it");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(config::Data()->Name, "tok");
}

}  // namespace
