#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "internal/config/config.hpp"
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

INSTANTIATE_TEST_SUITE_P(Table, RecycleDefaultTest,
                         testing::Values(RecycleCase{"Zero", "name: n\nrecycle_timeout: 0\n", 15},
                                         RecycleCase{"Missing", "name: n\n", 15},
                                         RecycleCase{"Negative", "name: n\nrecycle_timeout: -3\n",
                                                     -3},
                                         RecycleCase{"Set", "name: n\nrecycle_timeout: 40\n", 40}),
                         [](const auto& tp) { return tp.param.name; });

// A root without config.yaml is refused with the path in the message.
TEST(Load, MissingFileNamesThePath) {
  TempDir dir;
  EXPECT_EQ(config::Load(dir.Root()).Text(),
            "config file not exists (" + dir.Root() + "config.yaml)");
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
  dir.Write("config.yaml", "loglevel: " + std::to_string(GetParam().loglevel) + "\n");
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
