#include "app/names/name_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/center_handler.hpp"
#include "app/names/name_pool_fixture_test.hpp"
#include "config/config.hpp"
#include "xlog/xlog.hpp"

namespace app {
namespace {

using test_support::Logs;
using test_support::NamePoolFixture;
using test_support::Row;
using test_support::WorkerBlock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kLong = 3600;

mox::CommonServer Server(std::uint32_t type, std::uint32_t id) {
  return mox::CommonServer{id, type, 0x01020304, 8080};
}

class NamePoolTest : public NamePoolFixture {};

// The three requests answer their documented errors, and PutName of a name that is not in use
// succeeds and still logs the put line.
TEST_F(NamePoolTest, RequestErrors) {
  Seed({{"1", "e-1"}});
  Configure({{"t", "e-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  ASSERT_TRUE(Get("t"));

  struct Case {
    std::string what;
    std::function<base::Error()> call;
    std::string text;
  };
  NameArg reply;
  const std::vector<Case> cases = {
      {"get, empty app",
       [&] {
         return pool->GetName({}, {"", ""}, reply);
       },
       "app name empty"},
      {"get, unknown app",
       [&] {
         return pool->GetName({}, {"nope", ""}, reply);
       },
       "app not exist: nope"},
      {"get, all used",
       [&] {
         return pool->GetName({}, {"t", ""}, reply);
       },
       "no name available"},
      {"put, empty name",
       [&] {
         return pool->PutName({}, {"t", ""}, reply);
       },
       "param invalid"},
      {"put, empty app",
       [&] {
         return pool->PutName({}, {"", "e-1"}, reply);
       },
       "param invalid"},
      {"put, unknown app",
       [&] {
         return pool->PutName({}, {"nope", "e-1"}, reply);
       },
       "app not exist: nope"},
      {"put, unknown name",
       [&] {
         return pool->PutName({}, {"t", "zzz"}, reply);
       },
       ""},
  };
  for (const Case& c : cases) {
    Logs logs;
    const base::Error err = c.call();
    EXPECT_EQ(err.Text(), c.text) << c.what;
    if (c.text.empty()) {
      EXPECT_TRUE(logs.Has("info", "t put name: zzz")) << c.what;
    }
  }
  NameArg r;
  EXPECT_TRUE(pool->GetName({}, {"", ""}, r).Is(ErrAppNameEmtpy));
  EXPECT_TRUE(pool->GetName({}, {"t", ""}, r).Is(ErrNoName));
  EXPECT_EQ(r.App, "t");
}

// Rows are read by prefix: non-numeric IDs and IDs that are multiples of 2^32 are skipped, other
// IDs keep their low 32 bits, and of two rows with one ID (also after the conversion) the later
// one stays. One warn record counts what was skipped and replaced.
TEST_F(NamePoolTest, LoadsRowsOfThePrefix) {
  Seed({{"1", "p-a"},
        {"abc", "p-b"},
        {"4294967296", "p-c"},
        {"8589934592", "p-c2"},
        {"2", "p-d"},
        {"2", "p-e"},
        {"4294967299", "p-f"},
        {"4294967297", "p-g"},
        {"7", "other"}});
  Configure({{"t", "p-"}}, kLong);
  Logs logs;
  EXPECT_FALSE(pool->InitNames());
  EXPECT_THAT(Table("t"),
              ElementsAre(Row{1, "p-g", false}, Row{2, "p-e", false}, Row{3, "p-f", false}));
  EXPECT_TRUE(logs.Has("info", "init names (false) ..."));
  EXPECT_TRUE(logs.Has("info", "app: t has 3 names"));
  EXPECT_TRUE(logs.Has("warn",
                       "app: t rows skipped: 3 (ID not a number, or 0 in its low 32 bits); rows "
                       "replaced by a later row of the same ID: 2 (1 of them a different ID "
                       "before the 32-bit conversion); empty or NULL names: 0; rows whose name "
                       "an earlier row of another ID has (both can be handed out at once): 0"));

  // A clean load logs no such record.
  admin->Exec("DELETE FROM " + table + " WHERE ID <> '1'");
  Logs clean;
  EXPECT_FALSE(pool->InitNames());
  EXPECT_FALSE(clean.HasPrefix("warn", "app: t rows skipped"));
}

// A prefix's "%" and "_" act as LIKE wildcards, and a single quote is dropped from it.
TEST_F(NamePoolTest, PrefixIsALikePattern) {
  Seed({{"1", "aXXb-1"}, {"2", "a_b-2"}, {"3", "aQb-3"}, {"4", "ok-4"}, {"5", "o'k-5"}});
  struct Case {
    std::string prefix;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a%b", {"aXXb-1", "a_b-2", "aQb-3"}},
      {"a_b", {"a_b-2", "aQb-3"}},
      {"o'k", {"ok-4"}},
  };
  for (const Case& c : cases) {
    Configure({{"t", c.prefix}}, kLong);
    auto p = pool;
    EXPECT_FALSE(p->InitNames());
    std::vector<std::string> names;
    for (const NameState& s : p->Names("t")) {
      names.push_back(s.Name);
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.names)) << c.prefix;
    p->Close();
  }
}

// With overlapping prefixes a row lands in both tables; joins and leaves of its ID reach only the
// application loaded last.
TEST_F(NamePoolTest, OverlappingPrefixes) {
  Seed({{"5", "gs-x1"}, {"6", "gs-2"}});
  Configure({{"a", "gs"}, {"b", "gs-x"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  EXPECT_THAT(Table("a"), UnorderedElementsAre(Row{5, "gs-x1", false}, Row{6, "gs-2", false}));
  EXPECT_THAT(Table("b"), ElementsAre(Row{5, "gs-x1", false}));

  CenterHandle center(pool);
  Logs logs;
  ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeLogin, 5)));
  EXPECT_TRUE(logs.Has("info", "b server [5]gs-x1 join"));
  EXPECT_THAT(Table("a"), ::testing::Contains(Row{5, "gs-x1", false}));
  EXPECT_THAT(Table("b"), ElementsAre(Row{5, "gs-x1", true}));
  ASSERT_FALSE(center.OnLeave(nullptr, {5, 6}));
  EXPECT_THAT(Table("b"), ElementsAre(Row{5, "gs-x1", false}));
}

// An empty `apps` and an empty prefix are logged at error and leave no table to ask.
TEST_F(NamePoolTest, MissingSettings) {
  Seed({{"1", "m-1"}});
  struct Case {
    std::map<std::string, std::string> apps;
    std::string line;
  };
  for (const Case& c :
       std::vector<Case>{{{}, "apps setting is empty"}, {{{"t", ""}}, "t prefix is empty"}}) {
    Configure(c.apps, kLong);
    auto p = pool;
    Logs logs;
    EXPECT_FALSE(p->InitNames());
    EXPECT_TRUE(logs.Has("error", c.line)) << c.line;
    NameArg reply;
    EXPECT_EQ(p->GetName({}, {"t", ""}, reply).Text(), "app not exist: t");
    p->Close();
  }
}

// The used list after a reload names every used name, however long the line gets: operators
// read it to see which names stayed used.
TEST_F(NamePoolTest, UsedListAfterAReloadIsWhole) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::string expected;
  for (int i = 1; i <= 300; ++i) {
    rows.emplace_back(std::to_string(i), "u-" + std::to_string(i));
    expected += "\nu [" + std::to_string(i) + "] u-" + std::to_string(i);
  }
  Seed(rows);
  ConfigureTimeout({{"u", "u-"}}, std::chrono::hours(1));
  ASSERT_FALSE(pool->InitNames());
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(Get("u"), "u-" + std::to_string(i));
  }
  Logs logs;
  NameArg none;
  ASSERT_FALSE(pool->Reload({}, none, none));
  EXPECT_TRUE(logs.Has("info", "current used list (total: 300): " + expected));
}

// A reload keeps the used flags and the watches of names being assigned, keeps the old name of a
// renamed row and drops deleted rows; the watch of a deleted row frees nothing on timeout but
// still logs its recycle line.
TEST_F(NamePoolTest, ReloadKeepsUsedFlagsAndWatches) {
  Seed({{"1", "r-1"}, {"2", "r-2"}, {"3", "r-3"}});
  ConfigureTimeout({{"t", "r-"}}, std::chrono::milliseconds(0));
  EXPECT_FALSE(pool->InitNames());
  WorkerBlock block(*rt);  // the recycles wait until the reload is done
  ASSERT_EQ(Get("t"), "r-1");
  ASSERT_EQ(Get("t"), "r-2");
  ASSERT_TRUE(WaitExpired(*pool));

  admin->Exec("DELETE FROM " + table + " WHERE ID = '1'; UPDATE " + table +
              " SET ServerName = 'r-2x' WHERE ID = '2'; INSERT INTO " + table +
              " VALUES ('4', 'r-4')");
  {
    Logs logs;
    NameArg none;
    ASSERT_FALSE(pool->Reload({}, none, none));
    EXPECT_TRUE(logs.Has("info", "current used list (total: 1): \nt [2] r-2"));
  }
  EXPECT_THAT(Table("t"),
              ElementsAre(Row{2, "r-2", true}, Row{3, "r-3", false}, Row{4, "r-4", false}));
  EXPECT_EQ(pool->WatchCount(), 2u);

  Logs logs;
  CenterHandle center(pool);
  ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeLogin, 2)));
  block.Release();
  ASSERT_TRUE(pool->WaitWatches(0, std::chrono::seconds(10)));
  EXPECT_TRUE(logs.Has("info", "t name: [2] r-2 successfully connected"));
  EXPECT_TRUE(logs.Has("info", "recycle t name: [1] r-1"));
  EXPECT_THAT(Table("t"),
              ElementsAre(Row{2, "r-2", true}, Row{3, "r-3", false}, Row{4, "r-4", false}));
}

// The reconnect flag frees every used name and lists none.
TEST_F(NamePoolTest, ReconnectFreesUsedNames) {
  Seed({{"1", "c-1"}, {"2", "c-2"}});
  Configure({{"t", "c-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  ASSERT_TRUE(Get("t"));
  ASSERT_TRUE(Get("t"));
  Logs logs;
  EXPECT_FALSE(pool->InitNames(true));
  EXPECT_TRUE(logs.Has("info", "init names (true) ..."));
  EXPECT_FALSE(logs.HasPrefix("info", "current used list"));
  EXPECT_THAT(Table("t"), UnorderedElementsAre(Row{1, "c-1", false}, Row{2, "c-2", false}));
}

// The name that has been free the longest goes out first; a name just freed goes out last.
TEST_F(NamePoolTest, HandsOutLongestFreeFirst) {
  Seed({{"1", "q-1"}, {"2", "q-2"}, {"3", "q-3"}});
  Configure({{"t", "q-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  EXPECT_EQ(Get("t"), "q-1");
  EXPECT_EQ(Get("t"), "q-2");
  NameArg none;
  ASSERT_FALSE(pool->PutName({}, {"t", "q-1"}, none));
  EXPECT_EQ(Get("t"), "q-3");
  EXPECT_EQ(Get("t"), "q-1");
}

// Without a join, the name is free again once the recycle time-out has passed (one that is not
// positive expires at once).
TEST_F(NamePoolTest, TimeoutFreesName) {
  Seed({{"1", "w-1"}});
  for (const auto timeout : {std::chrono::milliseconds(-1000), std::chrono::milliseconds(50)}) {
    ConfigureTimeout({{"t", "w-"}}, timeout);
    auto p = pool;
    EXPECT_FALSE(p->InitNames());
    Logs logs;
    NameArg reply;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(p->GetName({}, {"t", ""}, reply));
    EXPECT_TRUE(logs.Has("info", "t get name: w-1"));
    ASSERT_TRUE(p->WaitWatches(0, std::chrono::seconds(10))) << timeout.count();
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    EXPECT_TRUE(logs.Has("info", "recycle t name: [1] w-1")) << timeout.count();
    EXPECT_THAT(p->Names("t"), ElementsAre(Row{1, "w-1", false})) << timeout.count();
    p->Close();
  }
}

// A join of type 4 or 9 ends the watch and the name stays used; type 6 changes and logs nothing.
TEST_F(NamePoolTest, JoinEndsWatch) {
  Seed({{"1", "j-1"}});
  Configure({{"t", "j-"}}, kLong);
  xlog::SetLevel(xlog::DebugLevel);
  struct Case {
    std::uint32_t type;
    bool ends;
  };
  for (const Case& c : {Case{4, true}, Case{9, true}, Case{6, false}}) {
    auto p = NewPool();
    EXPECT_FALSE(p->InitNames());
    NameArg reply;
    ASSERT_FALSE(p->GetName({}, {"t", ""}, reply));
    Logs logs;
    CenterHandle center(p);
    ASSERT_FALSE(center.OnJoin(nullptr, Server(c.type, 1)));
    EXPECT_EQ(p->WatchCount(), c.ends ? 0u : 1u) << c.type;
    EXPECT_EQ(logs.Has("info", "t name: [1] j-1 successfully connected"), c.ends) << c.type;
    if (c.ends) {
      EXPECT_TRUE(logs.Has("debug", fmt::format("typeid: {}, serverid: 1, serverip: 16909060, "
                                                "serverport: 8080 join",
                                                c.type)));
      EXPECT_FALSE(logs.HasPrefix("info", "t server [1]"));  // already used: no join line
    } else {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    }
    EXPECT_THAT(p->Names("t"), ElementsAre(Row{1, "j-1", true}));
    p->Close();
  }
  xlog::SetLevel(xlog::InfoLevel);
}

// A join (handshake alike) of a free name's ID marks it used; an unknown ID changes nothing.
TEST_F(NamePoolTest, JoinOfFreeNameMarksItUsed) {
  Seed({{"1", "f-1"}, {"2", "f-2"}});
  Configure({{"t", "f-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  CenterHandle center(pool);
  Logs logs;
  ASSERT_FALSE(center.OnHandshake(nullptr, Server(mox::ServerTypeWeb, 2)));
  ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeWeb, 99)));
  EXPECT_TRUE(logs.Has("info", "t server [2]f-2 join"));
  EXPECT_THAT(Table("t"), UnorderedElementsAre(Row{1, "f-1", false}, Row{2, "f-2", true}));
  EXPECT_EQ(Get("t"), "f-1");
  EXPECT_EQ(Get("t"), std::nullopt);
}

// A leave (any type) and a PutName free a used name without ending its watch.
TEST_F(NamePoolTest, LeaveAndPutFreeWithoutTouchingWatch) {
  Seed({{"1", "l-1"}, {"2", "l-2"}});
  Configure({{"t", "l-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  ASSERT_EQ(Get("t"), "l-1");
  ASSERT_EQ(Get("t"), "l-2");
  CenterHandle center(pool);
  Logs logs;
  ASSERT_FALSE(center.OnLeave(nullptr, {1, 6}));
  NameArg none;
  ASSERT_FALSE(pool->PutName({}, {"t", "l-2"}, none));
  EXPECT_TRUE(logs.Has("info", "t server [1]l-1 leave"));
  EXPECT_TRUE(logs.Has("info", "t put name: l-2"));
  EXPECT_THAT(Table("t"), UnorderedElementsAre(Row{1, "l-1", false}, Row{2, "l-2", false}));
  EXPECT_EQ(pool->WatchCount(), 2u);
  ASSERT_FALSE(center.OnLeave(nullptr, {1, 6}));  // already free: no line
  EXPECT_EQ(logs.Count("info", "t server [1]l-1 leave"), 1);
}

// A watch that times out after its name was freed and handed out again (stale) ends without a
// trace: it neither frees the name nor logs a recycle, nor takes the newer watch's join signal.
// The newer watch still reports its join, or frees the name and logs the recycle.
TEST_F(NamePoolTest, StaleWatchLeavesReassignedNameAlone) {
  Seed({{"1", "s-1"}});
  struct Case {
    std::string what;
    std::function<void(NamePool&, CenterHandle&)> reclaim;  // how the first hand-out went back
    bool join;                                              // the second server joins
    int recycles;
    int connected;
    bool used;
  };
  const std::vector<Case> cases = {
      {"PutName, second server joins",
       [](NamePool& p, CenterHandle&) {
         NameArg none;
         ASSERT_FALSE(p.PutName({}, {"t", "s-1"}, none));
       },
       true, 0, 1, true},
      {"PutName, nobody joins",
       [](NamePool& p, CenterHandle&) {
         NameArg none;
         ASSERT_FALSE(p.PutName({}, {"t", "s-1"}, none));
       },
       false, 1, 0, false},
      {"leave, nobody joins",
       [](NamePool&, CenterHandle& c) {
         ASSERT_FALSE(c.OnLeave(nullptr, {1, 4}));
       },
       false, 1, 0, false},
  };
  for (const Case& c : cases) {
    ConfigureTimeout({{"t", "s-"}}, std::chrono::milliseconds(0));
    EXPECT_FALSE(pool->InitNames());
    CenterHandle center(pool);
    WorkerBlock block(*rt);  // both watches expire before either recycle runs
    ASSERT_EQ(Get("t"), "s-1");
    c.reclaim(*pool, center);
    ASSERT_EQ(Get("t"), "s-1");
    ASSERT_TRUE(WaitExpired(*pool));

    Logs logs;
    if (c.join) {
      ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeLogin, 1)));
    }
    block.Release();
    ASSERT_TRUE(pool->WaitWatches(0, std::chrono::seconds(10))) << c.what;
    EXPECT_EQ(logs.Count("info", "recycle t name: [1] s-1"), c.recycles) << c.what;
    EXPECT_EQ(logs.Count("info", "t name: [1] s-1 successfully connected"), c.connected) << c.what;
    EXPECT_FALSE(logs.HasPrefix("info", "t server [1]")) << c.what;
    EXPECT_THAT(Table("t"), ElementsAre(Row{1, "s-1", c.used})) << c.what;
    EXPECT_EQ(Get("t").has_value(), !c.used) << c.what;
    // That hand-out's recycle must not reach the next case's log.
    ASSERT_TRUE(pool->WaitWatches(0, std::chrono::seconds(10))) << c.what;
    pool->Close();
  }
}

// The center link's close callback reloads the pool with the reconnect flag, which frees the
// names in use; a load that fails there ends the process (a panic-level record), as the
// start-up's does.
TEST_F(NamePoolTest, CenterOnCloseFreesUsedNames) {
  Seed({{"1", "o-1"}});
  Configure({{"t", "o-"}}, kLong);
  InitNames(*pool);
  NameArg reply;
  ASSERT_FALSE(pool->GetName({}, {"t", ""}, reply));
  EXPECT_TRUE(pool->GetName({}, {"t", ""}, reply).Is(ErrNoName));
  {
    Logs logs;
    CenterOnClose(*pool, base::Error("center closed"));
    EXPECT_TRUE(logs.Has("info", "init names (true) ..."));
  }
  EXPECT_THAT(pool->Names("t"), ElementsAre(Row{1, "o-1", false}));
  EXPECT_FALSE(pool->GetName({}, {"t", ""}, reply));
  EXPECT_EQ(reply.Name, "o-1");

  admin->Exec("DROP TABLE " + table);
  Logs logs;
  xlog::RecoverScope recover;
  EXPECT_THROW(CenterOnClose(*pool, base::Error("center closed")), xlog::PanicError);
  EXPECT_TRUE(logs.HasPrefix("panic", "failed to query t (o-) names: ")) << logs.Text();
  EXPECT_THAT(pool->Names("t"), ElementsAre(Row{1, "o-1", true}));
}

// Without a database, an application with a prefix is logged at error and keeps its table.
TEST_F(NamePoolTest, NoDatabaseKeepsTables) {
  Seed({{"1", "n-1"}, {"2", "n-2"}});
  Configure({{"t", "n-"}}, kLong);
  bool gone = false;
  const NameSource withDatabase = DatabaseNameSource(database, table);
  const NameSource withoutDatabase = DatabaseNameSource(nullptr, table);
  pool = NewPool([&](const std::string& app, const std::string& prefix) {
    return gone ? withoutDatabase(app, prefix) : withDatabase(app, prefix);
  });
  EXPECT_FALSE(pool->InitNames());
  ASSERT_EQ(Get("t"), "n-1");
  gone = true;
  Logs logs;
  EXPECT_FALSE(pool->InitNames());
  EXPECT_TRUE(logs.Has("error", "t (n-) names not loaded: " + ErrNoMainDB.Text()));
  EXPECT_THAT(Table("t"), UnorderedElementsAre(Row{1, "n-1", true}, Row{2, "n-2", false}));
}

// A failed query ends the load with its error; the applications before it have their new tables,
// the failing one and those after keep theirs, and the pool goes on serving.
TEST_F(NamePoolTest, FailedQueryPartWay) {
  Seed({{"1", "a-1"}, {"2", "b-1"}, {"3", "c-1"}});
  std::atomic<bool> fail{false};
  Configure({{"a", "a-"}, {"b", "b-"}, {"c", "c-"}}, kLong);
  const NameSource rows = DatabaseNameSource(database, table);
  auto p = NewPool([&](const std::string& app,
                       const std::string& prefix) -> std::expected<NameRows, base::Error> {
    if (fail && prefix == "b-") {
      return std::unexpected(base::Error("boom"));
    }
    return rows(app, prefix);
  });
  EXPECT_FALSE(p->InitNames());
  admin->Exec("UPDATE " + table + " SET ServerName = CONCAT(ServerName, 'x'); INSERT INTO " +
              table + " VALUES ('4', 'a-2'), ('5', 'b-2'), ('6', 'c-2')");
  fail = true;
  Logs logs;
  EXPECT_EQ(p->InitNames().Text(), "failed to query b (b-) names: boom");
  // The caller decides what the failure means: the pool itself ends nothing.
  EXPECT_FALSE(logs.Has("panic", "failed to query b (b-) names: boom"));
  EXPECT_THAT(p->Names("a"), UnorderedElementsAre(Row{1, "a-1", false}, Row{4, "a-2", false}));
  EXPECT_THAT(p->Names("b"), ElementsAre(Row{2, "b-1", false}));
  EXPECT_THAT(p->Names("c"), ElementsAre(Row{3, "c-1", false}));
  NameArg reply;
  EXPECT_FALSE(p->GetName({}, {"c", ""}, reply));
  p->Close();
}

// A row source whose one call blocks until released, for reloads caught in their query.
class GatedSource {
 public:
  // Call `gated` (counting from 1) blocks; each call answers the rows of RowsFor(call).
  explicit GatedSource(int gated) : gated_(gated), released_(release_.get_future().share()) {}

  NameSource Source() {
    return [this](const std::string&, const std::string&) -> std::expected<NameRows, base::Error> {
      const int n = ++calls_;
      if (n == gated_) {
        entered_.set_value();
        released_.wait();
      }
      return RowsFor(n);
    };
  }
  // Call n answers the names x-1 ... x-n (capped at 3).
  static NameRows RowsFor(int n) {
    NameRows rows(static_cast<std::size_t>(std::min(n, 3)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].ID = static_cast<std::int64_t>(i + 1);
      rows[i].ServerName = fmt::format("x-{}", i + 1);
    }
    return rows;
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }
  int Calls() const { return calls_; }

 private:
  const int gated_;
  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
};

// Joins, leaves, hand-outs and returns that arrive while a reload queries the database take
// effect on the table it produces, as if they had arrived right after it: a join of an ID new in
// that reload keeps its name from being handed out, a leave of one frees it again, and a name
// handed out from the old table stays used in the new one.
TEST_F(NamePoolTest, EventsDuringReloadReachTheNewTable) {
  struct Case {
    std::string what;
    std::function<void(NamePool&, CenterHandle&)> during;
    std::vector<Row> after;
  };
  const std::vector<Case> cases = {
      {"join of a new ID",
       [](NamePool&, CenterHandle& c) {
         ASSERT_FALSE(c.OnJoin(nullptr, Server(mox::ServerTypeLogin, 2)));
       },
       {Row{1, "x-1", false}, Row{2, "x-2", true}}},
      {"join then leave of a new ID",
       [](NamePool&, CenterHandle& c) {
         ASSERT_FALSE(c.OnJoin(nullptr, Server(mox::ServerTypeLogin, 2)));
         ASSERT_FALSE(c.OnLeave(nullptr, {2, 4}));
       },
       {Row{1, "x-1", false}, Row{2, "x-2", false}}},
      {"hand-out from the old table",
       [](NamePool& p, CenterHandle&) {
         NameArg reply;
         ASSERT_FALSE(p.GetName({}, {"t", ""}, reply));
         ASSERT_EQ(reply.Name, "x-1");
       },
       {Row{1, "x-1", true}, Row{2, "x-2", false}}},
      {"hand-out and return",
       [](NamePool& p, CenterHandle&) {
         NameArg reply;
         ASSERT_FALSE(p.GetName({}, {"t", ""}, reply));
         ASSERT_FALSE(p.PutName({}, {"t", "x-1"}, reply));
       },
       {Row{1, "x-1", false}, Row{2, "x-2", false}}},
  };
  for (const Case& c : cases) {
    Configure({{"t", "x-"}}, kLong);
    GatedSource gate(2);
    auto p = NewPool(gate.Source());
    EXPECT_FALSE(p->InitNames());
    std::thread reload([&] { EXPECT_FALSE(p->InitNames()); });
    gate.WaitEntered();
    CenterHandle center(p);
    c.during(*p, center);
    gate.Release();
    reload.join();
    EXPECT_THAT(p->Names("t"), ElementsAreArray(c.after)) << c.what;
    p->Close();
  }
}

// Reloads run one at a time in call order: a reload called while another queries waits for it,
// so the caller that was answered last holds the newest table.
TEST_F(NamePoolTest, OverlappingReloadsApplyInCallOrder) {
  Configure({{"t", "x-"}}, kLong);
  GatedSource gate(2);
  auto p = NewPool(gate.Source());
  EXPECT_FALSE(p->InitNames());
  std::thread first([&] { EXPECT_FALSE(p->InitNames()); });
  gate.WaitEntered();
  std::promise<void> secondDone;
  std::thread second([&] {
    EXPECT_FALSE(p->InitNames());
    secondDone.set_value();
  });
  // The second reload must not query, let alone finish, while the first one still queries.
  EXPECT_EQ(secondDone.get_future().wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  EXPECT_EQ(gate.Calls(), 2);
  gate.Release();
  first.join();
  second.join();
  EXPECT_THAT(p->Names("t"),
              ElementsAre(Row{1, "x-1", false}, Row{2, "x-2", false}, Row{3, "x-3", false}));
  p->Close();
}

// With two applications, what happens to the first one's names while the second one's rows
// are loading reaches the first one's new table too: a name given back then is free after the
// swap, one handed out then stays used.
TEST_F(NamePoolTest, EventsWhileAnotherAppLoadsReachTheNewTable) {
  struct Case {
    std::string what;
    std::function<void(NamePool&)> during;
    std::vector<Row> after;
  };
  const std::vector<Case> cases = {
      {"a name given back",
       [](NamePool& p) {
         NameArg none;
         ASSERT_FALSE(p.PutName({}, {"a", "a-1"}, none));
       },
       {Row{1, "a-1", false}, Row{2, "a-2", false}}},
      {"a name handed out",
       [](NamePool& p) {
         NameArg reply;
         ASSERT_FALSE(p.GetName({}, {"a", ""}, reply));
         ASSERT_EQ(reply.Name, "a-2");
       },
       {Row{1, "a-1", true}, Row{2, "a-2", true}}},
  };
  for (const Case& c : cases) {
    Configure({{"a", "a-"}, {"b", "b-"}}, kLong);
    // Loads query a, then b; the reload's query of b (the fourth call) waits.
    std::atomic<int> calls{0};
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto p = NewPool(
        [&](const std::string&, const std::string& prefix) -> std::expected<NameRows, base::Error> {
          const bool b = prefix == "b-";
          if (++calls == 4) {
            entered.set_value();
            released.wait();
          }
          NameRows rows(2);
          for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].ID = static_cast<std::int64_t>(i + 1 + (b ? 10 : 0));
            rows[i].ServerName = fmt::format("{}-{}", b ? "b" : "a", i + 1);
          }
          return rows;
        });
    EXPECT_FALSE(p->InitNames());
    NameArg reply;
    ASSERT_FALSE(p->GetName({}, {"a", ""}, reply));
    ASSERT_EQ(reply.Name, "a-1");
    std::thread reload([&] { EXPECT_FALSE(p->InitNames()); });
    entered.get_future().wait();
    c.during(*p);
    release.set_value();
    reload.join();
    EXPECT_THAT(p->Names("a"), ElementsAreArray(c.after)) << c.what;
    EXPECT_THAT(p->Names("b"), ElementsAre(Row{11, "b-1", false}, Row{12, "b-2", false})) << c.what;
    p->Close();
  }
}

// GetName calls that keep arriving faster than the recycle time-out do not push the watch timer
// back: the first name, never joined, is free again while the calls still come.
TEST_F(NamePoolTest, RecycleOnTimeUnderSteadyHandOuts) {
  constexpr int kNames = 4000;
  constexpr auto kTimeout = std::chrono::milliseconds(100);
  constexpr auto kEvery = std::chrono::milliseconds(5);
  ConfigureTimeout({{"t", "h-"}}, kTimeout);
  NameRows rows(kNames);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].ID = static_cast<std::int64_t>(i + 1);
    rows[i].ServerName = fmt::format("h-{}", i + 1);
  }
  auto p = NewPool([&](const std::string&, const std::string&) {
    return std::expected<NameRows, base::Error>(rows);
  });
  EXPECT_FALSE(p->InitNames());
  Logs logs;
  const auto start = std::chrono::steady_clock::now();
  auto firstFree = [&] { return !p->Names("t").front().Used; };
  int handed = 0;
  // The first name goes out now; with a timer pushed back by each new watch it would stay used
  // until the calls stop (after kNames * kEvery = 20 s).
  while (handed < kNames && (handed == 0 || !firstFree())) {
    NameArg reply;
    ASSERT_FALSE(p->GetName({}, {"t", ""}, reply)) << handed;
    ++handed;
    std::this_thread::sleep_for(kEvery);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(firstFree());
  EXPECT_LT(handed, kNames) << "the first name was not recycled while GetName calls arrived";
  EXPECT_GE(took, kTimeout);
  EXPECT_TRUE(logs.Has("info", "recycle t name: [1] h-1"));
  p->Close();
}

// A join that arrives after PutName of its name still ends the name's watch: the server did
// come, and the name becomes used again.
TEST_F(NamePoolTest, JoinAfterPutNameEndsWatch) {
  Seed({{"1", "k-1"}});
  Configure({{"t", "k-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  ASSERT_EQ(Get("t"), "k-1");
  NameArg none;
  ASSERT_FALSE(pool->PutName({}, {"t", "k-1"}, none));
  Logs logs;
  CenterHandle center(pool);
  ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeLogin, 1)));
  EXPECT_TRUE(logs.Has("info", "t server [1]k-1 join"));
  EXPECT_TRUE(logs.Has("info", "t name: [1] k-1 successfully connected"));
  EXPECT_EQ(pool->WatchCount(), 0u);
  EXPECT_THAT(Table("t"), ElementsAre(Row{1, "k-1", true}));
}

// A join that arrives after the watch's time ran out but before its recycle ran keeps the name
// used: the recycle sees the join and reports the success instead.
TEST_F(NamePoolTest, JoinBetweenTimeoutAndRecycleKeepsName) {
  Seed({{"1", "z-1"}});
  ConfigureTimeout({{"t", "z-"}}, std::chrono::milliseconds(0));
  EXPECT_FALSE(pool->InitNames());
  WorkerBlock block(*rt);
  ASSERT_EQ(Get("t"), "z-1");
  ASSERT_TRUE(WaitExpired(*pool));
  ASSERT_EQ(pool->WatchCount(), 1u);
  Logs logs;
  CenterHandle center(pool);
  ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeLogin, 1)));
  block.Release();
  ASSERT_TRUE(pool->WaitWatches(0, std::chrono::seconds(10)));
  EXPECT_TRUE(logs.Has("info", "t name: [1] z-1 successfully connected"));
  EXPECT_FALSE(logs.HasPrefix("info", "recycle t name"));
  EXPECT_THAT(Table("t"), ElementsAre(Row{1, "z-1", true}));
}

// PutName of a name that two IDs share frees one holder, not both: the first used entry,
// whichever of them comes first in the table.
TEST_F(NamePoolTest, PutNameOfSharedNameFreesOneHolder) {
  Seed({{"1", "d-x"}, {"2", "d-x"}});
  Configure({{"t", "d-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  ASSERT_EQ(Get("t"), "d-x");
  ASSERT_EQ(Get("t"), "d-x");
  NameArg none;
  ASSERT_FALSE(pool->PutName({}, {"t", "d-x"}, none));
  EXPECT_THAT(Table("t"), ElementsAre(Row{1, "d-x", false}, Row{2, "d-x", true}));

  ASSERT_EQ(Get("t"), "d-x");
  CenterHandle center(pool);
  ASSERT_FALSE(center.OnLeave(nullptr, {1, 4}));
  ASSERT_FALSE(pool->PutName({}, {"t", "d-x"}, none));
  EXPECT_THAT(Table("t"), ElementsAre(Row{1, "d-x", false}, Row{2, "d-x", false}));
}

// Rows of one application that share a name under different IDs stay separate entries (the
// name goes to two callers), and the load's warn record counts them and names up to ten.
TEST_F(NamePoolTest, RepeatedNamesAreCountedAndKept) {
  Seed({{"1", "m-x"}, {"2", "m-y"}, {"3", "m-x"}, {"4", "m-x"}, {"5", "m-y"}, {"6", "m-z"}});
  Configure({{"t", "m-"}}, kLong);
  Logs logs;
  EXPECT_FALSE(pool->InitNames());
  EXPECT_TRUE(logs.Has(
      "warn",
      "app: t rows skipped: 0 (ID not a number, or 0 in its low 32 bits); rows replaced by a "
      "later row of the same ID: 0 (0 of them a different ID before the 32-bit conversion); "
      "empty or NULL names: 0; rows whose name an earlier row of another ID has (both can be "
      "handed out at once): 3 ([3] m-x as [1], [4] m-x as [1], [5] m-y as [2])"))
      << logs.Text();
  EXPECT_THAT(Table("t"),
              ElementsAre(Row{1, "m-x", false}, Row{2, "m-y", false}, Row{3, "m-x", false},
                          Row{4, "m-x", false}, Row{5, "m-y", false}, Row{6, "m-z", false}));
  EXPECT_EQ(Get("t"), "m-x");
  EXPECT_EQ(Get("t"), "m-y");
  EXPECT_EQ(Get("t"), "m-x");  // a second caller holds m-x

  // Ten are named; a later row of the same ID is not a repeat of another ID.
  std::vector<std::pair<std::string, std::string>> rows;
  for (int id = 7; id <= 18; ++id) {
    rows.emplace_back(std::to_string(id), "m-w");
  }
  rows.emplace_back("6", "m-z2");
  admin->Exec("DELETE FROM " + table + " WHERE ID <> '6'");
  Seed(rows);
  Logs more;
  EXPECT_FALSE(pool->InitNames());
  std::string named;
  for (int id = 8; id <= 17; ++id) {
    named += fmt::format("{}[{}] m-w as [7]", named.empty() ? "" : ", ", id);
  }
  EXPECT_TRUE(more.Has("warn",
                       "app: t rows skipped: 0 (ID not a number, or 0 in its low 32 bits); rows "
                       "replaced by a later row of the same ID: 1 (0 of them a different ID "
                       "before the 32-bit conversion); empty or NULL names: 0; rows whose name an "
                       "earlier row of another ID has (both can be handed out at once): 11 (" +
                           named + ", ...)"))
      << more.Text();
}

// A reload keeps the order in which names went free; names new to the table come after.
TEST_F(NamePoolTest, ReloadKeepsFreeOrder) {
  Seed({{"1", "v-1"}, {"2", "v-2"}, {"3", "v-3"}});
  Configure({{"t", "v-"}}, kLong);
  EXPECT_FALSE(pool->InitNames());
  ASSERT_EQ(Get("t"), "v-1");
  NameArg none;
  ASSERT_FALSE(pool->PutName({}, {"t", "v-1"}, none));  // free queue: 2, 3, 1
  Seed({{"4", "v-4"}});
  EXPECT_FALSE(pool->InitNames());
  EXPECT_EQ(Get("t"), "v-2");
  EXPECT_EQ(Get("t"), "v-3");
  EXPECT_EQ(Get("t"), "v-1");
  EXPECT_EQ(Get("t"), "v-4");
}

// Many callers at once: GetName, PutName, joins, leaves and reloads, with watches that stay pending
// (3600 s) or expire at once (-1 s) and recycle meanwhile. With pending watches no name is ever
// held by two callers at the same time and at the end every name is either free or used by
// exactly one; in both cases the free queue stays whole: once every name is returned, each one
// goes out exactly once more.
class ConcurrentPoolTest : public NamePoolFixture,
                           public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(ConcurrentPoolTest, CallersNeverShareAName) {
  const bool expiring = GetParam() < 0;
  constexpr int kNames = 64;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 1; i <= kNames; ++i) {
    rows.emplace_back(std::to_string(i), fmt::format("cc-{}", i));
  }
  Seed(rows);
  Configure({{"t", "cc-"}}, GetParam());
  EXPECT_FALSE(pool->InitNames());

  std::map<std::string, std::uint32_t> idOf;
  for (int i = 1; i <= kNames; ++i) {
    idOf[fmt::format("cc-{}", i)] = static_cast<std::uint32_t>(i);
  }
  std::map<std::string, std::atomic<int>> holders;
  for (auto& [name, id] : idOf) {
    holders[name] = 0;
  }
  std::atomic<int> shared{0};
  std::atomic<bool> stop{false};
  CenterHandle center(pool);

  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::string>& mine = kept[static_cast<std::size_t>(t)];
      for (int r = 0; r < kRounds; ++r) {
        NameArg reply;
        if (rng() % 3 != 0 && !pool->GetName({}, {"t", ""}, reply)) {
          if (holders.at(reply.Name).fetch_add(1) != 0) {
            ++shared;
          }
          mine.push_back(reply.Name);
        }
        if (mine.empty() || rng() % 2 == 0) {
          continue;
        }
        const std::string name = mine.back();
        mine.pop_back();
        const std::uint32_t id = idOf.at(name);
        if (rng() % 2 == 0) {
          ASSERT_FALSE(center.OnJoin(nullptr, Server(mox::ServerTypeLogin, id)));
        }
        holders.at(name).fetch_sub(1);
        NameArg none;
        if (rng() % 2 == 0) {
          ASSERT_FALSE(pool->PutName({}, {"t", name}, none));
        } else {
          ASSERT_FALSE(center.OnLeave(nullptr, {id, 4}));
        }
      }
    });
  }
  std::thread reloader([&] {
    while (!stop) {
      EXPECT_FALSE(pool->InitNames());
    }
  });
  for (auto& th : threads) {
    th.join();
  }
  stop = true;
  reloader.join();

  std::set<std::string> held;
  for (const auto& mine : kept) {
    held.insert(mine.begin(), mine.end());
  }
  if (expiring) {
    ASSERT_TRUE(pool->WaitWatches(0, std::chrono::seconds(30)));
  } else {
    EXPECT_EQ(shared.load(), 0);
    std::set<std::string> used;
    for (const NameState& s : Table("t")) {
      if (s.Used) {
        used.insert(s.Name);
      }
    }
    EXPECT_EQ(used, held);
    for (const auto& [name, count] : holders) {
      EXPECT_EQ(count.load(), held.count(name) ? 1 : 0) << name;
    }
  }

  for (const std::string& name : held) {
    NameArg none;
    ASSERT_FALSE(pool->PutName({}, {"t", name}, none));
  }
  std::multiset<std::string> all;
  for (const NameState& s : Table("t")) {
    EXPECT_FALSE(s.Used) << s.Name;
    all.insert(s.Name);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kNames));
  WorkerBlock block(*rt);  // expiring watches recycle nothing meanwhile
  std::set<std::string> again;
  for (int i = 0; i < kNames; ++i) {
    auto name = Get("t");
    ASSERT_TRUE(name.has_value()) << i;
    again.insert(*name);
  }
  EXPECT_EQ(again.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(Get("t"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Watches, ConcurrentPoolTest, ::testing::Values(kLong, -1),
                         [](const ::testing::TestParamInfo<std::int64_t>& p) {
                           return p.param < 0 ? std::string("Expiring") : std::string("Pending");
                         });

}  // namespace
}  // namespace app
