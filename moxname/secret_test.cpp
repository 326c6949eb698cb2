// The moxname binary with its secrets in files of their own (maindb.pass_file,
// center.password_file), against the throwaway MariaDB and the center substitute: the files'
// first lines are what it uses, and no line it writes holds them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include "moxname/serving_harness.hpp"
#include "mysql_fixture.hpp"

namespace {

using moxtest::Process;
using moxtest::Records;
using moxtest::TempDir;

// The fixture's database with the password left to `pass_file`.
std::string MainDBYaml(const std::string& pass_file) {
  const auto& f = mox_test::Mysql();
  return "maindb:\n  host: \"" + f.host + "\"\n  port: \"" + std::to_string(f.port) +
         "\"\n  dbname: \"" + f.database + "\"\n  user: \"" + f.user +
         "\"\n  pass_file: " + pass_file + "\n  charset: utf8mb4\n";
}

void WriteSecret(const TempDir& dir, const std::string& name, const std::string& content,
                 mode_t mode) {
  dir.Write(name, content);
  ASSERT_EQ(::chmod((dir.path() / name).c_str(), mode), 0);
}

// The database password comes from its file (a relative path, from the configuration's folder;
// the folder the service runs in is another), the center password from its own (absolute): the
// service connects, registers on the center with that password, serves, and neither secret
// appears in anything it writes.
TEST(SecretFiles, UsedAndNeverWritten) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir etc;
  TempDir cwd;
  const std::string center_secret = "center-Secret-7f3a";
  ASSERT_NO_FATAL_FAILURE(WriteSecret(etc, "db.pass", mox_test::Mysql().password + "\n", 0600));
  ASSERT_NO_FATAL_FAILURE(WriteSecret(etc, "center.pass", center_secret + "\r\nnot this\n", 0640));
  etc.Write("moxname.yaml", "name: moxname\n" + moxtest::RPCPortYaml() + "httpport: \"\"\n" +
                                MainDBYaml("db.pass") + platform.Yaml() +
                                "  password_file: " + (etc.path() / "center.pass").string() + "\n");
  Process p(MOXNAME_BINARY, {"--config", (etc.path() / "moxname.yaml").string()}, cwd.path());
  const auto registered = platform.Center().WaitEvent("event register");
  ASSERT_TRUE(registered.has_value()) << p.err();
  EXPECT_NE(registered->find(" password=" + center_secret + " "), std::string::npos) << *registered;
  ASSERT_TRUE(platform.WaitRegistered("moxname")) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Exit(), 0) << p.err();
  for (const auto& r : Records(p.err())) {
    EXPECT_NE(r["level"], "panic") << r.dump();
  }
  for (const std::string& secret : {mox_test::Mysql().password, center_secret}) {
    EXPECT_EQ(p.out().find(secret), std::string::npos) << p.out();
    EXPECT_EQ(p.err().find(secret), std::string::npos) << p.err();
  }
}

// A wrong password read from its file ends the start-up with the database's refusal, and the
// password is in none of the output.
TEST(SecretFiles, WrongPasswordIsNotWritten) {
  moxtest::Platform platform;
  ASSERT_TRUE(platform.Start()) << platform.LastError();
  TempDir dir;
  const std::string wrong = "wrong-Secret-91c2";
  ASSERT_NO_FATAL_FAILURE(WriteSecret(dir, "db.pass", wrong + "\n", 0600));
  dir.Write("config.yaml", "name: moxname\n" + moxtest::RPCPortYaml() + MainDBYaml("db.pass") +
                               "server_table_name: t\napps:\n  game: g\n" + platform.Yaml());
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_EQ(p.Exit(), 2) << p.err();
  EXPECT_NE(p.err().find("failed to connection MainDB"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("Access denied"), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find(wrong), std::string::npos) << p.out();
  EXPECT_EQ(p.err().find(wrong), std::string::npos) << p.err();
}

// A secret file that others may read is refused before anything starts: status 2 and the key,
// the path and the fix in the message.
TEST(SecretFiles, ReadableByOthersIsRefused) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WriteSecret(dir, "db.pass", "x\n", 0644));
  dir.Write("config.yaml", "name: moxname\nport: \"8000\"\n" + MainDBYaml("db.pass"));
  Process p(MOXNAME_BINARY, dir.path());
  ASSERT_EQ(p.Exit(), 2) << p.err();
  EXPECT_EQ(p.out(), "Working Directory: " + dir.path().string() + "/\n");
  EXPECT_EQ(p.err(), "panic: invalid config file: maindb.pass_file: " + dir.path().string() +
                         "/db.pass may be read by others (mode 0644): refused; chmod o-r it\n");
}

}  // namespace
