/*
 * Checks ParseDsn on well-formed and malformed names, then how Database::Open passes on its
 * results: the same error text, and time-outs converted for the driver. The tests work on names
 * and option values alone; none pings a server or runs a statement, so hosts such as "h" need not
 * exist. Wherever a result is dereferenced, an ASSERT on has_value comes first, since reading the
 * value of a failed parse would be undefined.
 */
#include "db/dsn.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/database.hpp"

namespace db {
namespace {

// The usual forms parse: the last "@" ends the credentials, the first ":" splits them, the
// address sits in tcp(...) or unix(...), parameters follow "?".
TEST(ParseDsnTest, WellFormed) {
  // Port 3307 differs from the default 3306, which shows it was read; the host and charset given
  // here equal their defaults.
  auto c = ParseDsn("root:secret@tcp(127.0.0.1:3307)/game?charset=utf8mb4");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->user, "root");
  EXPECT_EQ(c->password, "secret");
  EXPECT_EQ(c->net, "tcp");
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 3307u);
  EXPECT_EQ(c->dbname, "game");
  EXPECT_EQ(c->charset, "utf8mb4");

  // The password holds every separator at once: "@", ":" and "/". It survives because the slash
  // and the "@" are searched from the end and the ":" from the start.
  c = ParseDsn("u:p@ss:w@rd/x@tcp(db.local:1)/d");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->user, "u");
  EXPECT_EQ(c->password, "p@ss:w@rd/x");
  EXPECT_EQ(c->host, "db.local");
  EXPECT_EQ(c->port, 1u);

  // Credentials without a colon are all user, and a host without a port keeps 3306.
  c = ParseDsn("u@tcp(h)/d");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->password, "");
  EXPECT_EQ(c->host, "h");
  EXPECT_EQ(c->port, 3306u);

  // The shortest useful name: everything before the slash is empty, so the defaults remain.
  c = ParseDsn("/d");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 3306u);

  // The brackets are stripped from the host, and a name ending in the slash has an empty database
  // name.
  c = ParseDsn("u:p@tcp([::1]:3308)/");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->port, 3308u);
  EXPECT_EQ(c->dbname, "");

  // Parentheses with no network before them mean tcp.
  c = ParseDsn("u:p@(h:5)/d");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->net, "tcp");
  EXPECT_EQ(c->port, 5u);

  // The path has slashes of its own; the separator is the one after ")".
  c = ParseDsn("u:p@unix(/run/mysqld/mysqld.sock)/d");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->net, "unix");
  EXPECT_EQ(c->socket, "/run/mysqld/mysqld.sock");

  // "%27" is a single quote. Of the parameters, parseTime is recognised and dropped, so sql_mode
  // is the one entry expected in system_vars.
  c = ParseDsn(
      "u:@tcp(h:1)/d?charset=latin1,utf8&timeout=1.5s&readTimeout=250ms&"
      "writeTimeout=2m&collation=utf8mb4_bin&parseTime=true&sql_mode=%27ANSI%27");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->charset, "latin1");
  EXPECT_EQ(c->collation, "utf8mb4_bin");
  EXPECT_EQ(c->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->read_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(c->write_timeout, std::chrono::minutes(2));
  // ASSERT, not EXPECT, because the next lines index element 0.
  ASSERT_EQ(c->system_vars.size(), 1u);
  EXPECT_EQ(c->system_vars[0].first, "sql_mode");
  EXPECT_EQ(c->system_vars[0].second, "'ANSI'");
}

// A malformed name is an error value that says what is wrong.
TEST(ParseDsnTest, Malformed) {
  struct Case {
    std::string dsn;
    // A piece of the expected message, enough to tell which check refused the name.
    std::string says;
  };
  // The rows follow the parser's path, from the slash through network, address and port to the
  // parameters and the database name. When adding one, keep the rest of the name valid, as the
  // first failing check decides the text.
  const std::vector<Case> cases = {
      {"", "missing the slash"},
      {"u:p@tcp(h:1)", "missing the slash"},
      {"u:p@tcp(h:1/d", "unterminated address"},
      {"u:p@tcp(/d", "unterminated address"},
      {"u:p@udp(h:1)/d", "unknown network udp"},
      {"u:p@h:1/d", "unknown network h:1"},
      {"u:p@tcp(h:x)/d", "bad port x"},
      {"u:p@tcp(h:70000)/d", "bad port 70000"},
      {"u:p@tcp(h:0)/d", "bad port 0"},
      {"u:p@tcp(h:-1)/d", "bad port -1"},
      {"u:p@tcp(h:)/d", "missing port"},
      {"u:p@tcp([::1)/d", "missing ']'"},
      {"u:p@tcp([::1]x)/d", "bad address"},
      {"u:p@tcp(a:b:1)/d", "too many colons"},
      {"u:p@tcp(h:1)/d?timeout=5parsecs", "bad duration for timeout"},
      {"u:p@tcp(h:1)/d?timeout=", "bad duration for timeout"},
      {"u:p@tcp(h:1)/d?charset=utf8;drop", "bad charset"},
      {"u:p@tcp(h:1)/d?collation=x%20y", "bad collation"},
      {"u:p@tcp(h:1)/d?a%zz=1", "bad escape"},
      {"u:p@tcp(h:1)/d?x=%4", "bad escape"},
      {"u:p@tcp(h:1)/d?bad%20name=1", "bad parameter name"},
      {"u:p@tcp(h:1)/d?novalue", "has no value"},
      {"u:p@tcp(h:1)/d%zz", "bad escape in database name"},
  };
  for (const Case& c : cases) {
    auto r = ParseDsn(c.dsn);
    ASSERT_FALSE(r.has_value()) << c.dsn;
    EXPECT_TRUE(r.error().Text().starts_with("invalid DSN: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.says), std::string::npos)
        << c.dsn << " gave " << r.error().Text();
    // Open must hand on the parser's error unchanged, so the two texts are compared whole.
    auto opened = Database::Open("mysql", c.dsn);
    ASSERT_FALSE(opened.has_value()) << c.dsn;
    EXPECT_EQ(opened.error().Text(), r.error().Text());
  }
}

// The data source's time-outs reach the driver in whole seconds, each to its own option: a part
// of a second is rounded up, never down to 0 (which the driver takes as no time-out at all).
TEST(OpenTest, TimeoutsReachTheDriver) {
  struct Case {
    const char* params;
    // In the order connect, read, write, in seconds.
    DriverTimeouts want;
  };
  // Rounding up shows in 1500ms giving 2 and 999ms giving 1. The row with 7s, 9s and 3s uses three
  // different values, listed in another order than the fields, so swapped options would be
  // noticed.
  const Case cases[] = {
      {"", {0, 0, 0}},
      {"?readTimeout=500ms", {0, 1, 0}},
      {"?timeout=1ms&readTimeout=1500ms&writeTimeout=999ms", {1, 2, 1}},
      {"?readTimeout=7s&writeTimeout=9s&timeout=3s", {3, 7, 9}},
      {"?writeTimeout=2m", {0, 0, 120}},
  };
  for (const Case& c : cases) {
    auto opened = Database::Open("mysql", std::string("u:p@tcp(h:1)/d") + c.params);
    ASSERT_TRUE(opened.has_value()) << c.params << ": " << opened.error().Text();
    const auto t = (*opened)->Timeouts();
    ASSERT_TRUE(t.has_value()) << c.params << ": " << t.error().Text();
    EXPECT_EQ(t->connect, c.want.connect) << c.params;
    EXPECT_EQ(t->read, c.want.read) << c.params;
    EXPECT_EQ(t->write, c.want.write) << c.params;
  }
}

// Only the "mysql" driver opens.
TEST(OpenTest, UnknownDriver) {
  // The data source name is well formed, so the driver name is the only possible reason for the
  // error.
  auto r = Database::Open("postgres", "u:p@tcp(h:1)/d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sql: unknown driver \"postgres\"");
}

}  // namespace
}  // namespace db
