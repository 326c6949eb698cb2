// The metrics: what the parts feed them and what the probes give shows in a scrape, series by
// series, at the values fed; the RPC receiver, the pool's watches and the center handler feed
// them as the calls and events go.

#include "app/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "app/handler.hpp"
#include "base/runtime.hpp"
#include "namepb/moxname.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Series (name and labels as written) -> value, from a text exposition.
std::map<std::string, double> Parse(const std::string& text) {
  // A series that shows up twice keeps its last value.
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The value starts after the last space, as a label value may hold spaces of its own:
    // `moxname_recycles_total{app="a"} 2` gives the series up to the brace and 2. This relies on
    // lines without a timestamp, which would be taken for the value.
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Every kind of event, fed once or a few times, with probes that answer fixed states.
TEST(MetricsTest, ScrapeShowsWhatWasFed) {
  // Naming both applications up front creates their series, so "b" is expected at 0 recycles
  // though none is fed.
  Metrics m({"a", "b"});
  m.SetSources(Metrics::Sources{
      .census =
          [](const std::function<void(const AppCensus&)>& visit) {
            // The names are locals that live through both visits, whether or not a census entry
            // copies them.
            const std::string a = "a";
            const std::string b = "b";
            // In order: all names, free, used and being assigned. Used is all minus free, here 10
            // - 6 = 4, as the pool's own census computes it.
            visit(AppCensus{a, 10, 6, 4, 1});
            visit(AppCensus{b, 3, 3, 0, 0});
          },
      .center = []() -> std::optional<mox::LinkStatus> {
        // Up, registered, a round trip of 2500us, which must come out in seconds as 0.0025, and 7
        // answered keep-alives.
        return mox::LinkStatus{true, true, 2500us, 7};
      },
      .nacos = []() -> std::optional<tessel::nacos::NamingHealth> {
        return tessel::nacos::NamingHealth{1, false, 3};
      },
  });
  m.GetName(Metrics::GetOutcome::kHandedOut);
  m.GetName(Metrics::GetOutcome::kHandedOut);
  m.GetName(Metrics::GetOutcome::kNoName);
  m.GetName(Metrics::GetOutcome::kAppNotExist);
  m.GetName(Metrics::GetOutcome::kAppNameEmpty);
  // kAppNotExist is left unfed on purpose: its series must still show, at 0.
  m.PutName(Metrics::PutOutcome::kDone);
  m.PutName(Metrics::PutOutcome::kParamInvalid);
  m.Joined(4);
  m.Joined(4);
  m.Joined(6);
  m.Left(9);
  // Such types share the series "other", so an unexpected type adds no new series.
  m.Left(1000);  // past the types with series of their own
  // The three durations fall into different buckets. Buckets are cumulative: up to 0.005 s holds
  // only the 2ms reload, up to 0.05 s holds 2ms and 20ms, and the count has all 3, the failed one
  // included.
  m.Reloaded(Metrics::Trigger::kRPC, true, 20ms);
  m.Reloaded(Metrics::Trigger::kHTTP, false, 2ms);
  m.Reloaded(Metrics::Trigger::kCenter, true, 300ms);
  // 30us lies under the 5e-05 s bound and 2ms above it, so that bucket holds 1 of the 2 calls.
  m.Called("GetName", 30us);
  m.Called("GetName", 2ms);
  m.Called("Reload", 20ms);
  m.Called("Nope", 1ms);  // not a method of the service: not timed
  m.Recycled("a");
  m.Recycled("a");
  m.Recycled("zzz");  // not configured: not counted
  // 2 s lies between the bounds 1 and 2.5, so the first bucket stays at 0 and the second has 1.
  m.WatchJoined("b", 2s);

  const auto s = Parse(m.Scrape());
  // The keys are compared as text, so the order of labels and the spelling of bounds ("5e-05")
  // matter. Series of the scrape that are not listed here are not checked by the loop.
  const std::map<std::string, double> want = {
      {R"(moxname_getname_requests_total{outcome="handed_out"})", 2},
      {R"(moxname_getname_requests_total{outcome="no_name_available"})", 1},
      {R"(moxname_getname_requests_total{outcome="app_not_exist"})", 1},
      {R"(moxname_getname_requests_total{outcome="app_name_empty"})", 1},
      {R"(moxname_putname_requests_total{outcome="done"})", 1},
      {R"(moxname_putname_requests_total{outcome="param_invalid"})", 1},
      {R"(moxname_putname_requests_total{outcome="app_not_exist"})", 0},
      {R"(moxname_center_joins_total{type="4"})", 2},
      {R"(moxname_center_joins_total{type="6"})", 1},
      {R"(moxname_center_leaves_total{type="9"})", 1},
      {R"(moxname_center_leaves_total{type="other"})", 1},
      {R"(moxname_reloads_total{outcome="ok",trigger="rpc"})", 1},
      {R"(moxname_reloads_total{outcome="failed",trigger="rpc"})", 0},
      {R"(moxname_reloads_total{outcome="failed",trigger="http"})", 1},
      {R"(moxname_reloads_total{outcome="ok",trigger="center"})", 1},
      {R"(moxname_reload_duration_seconds_count)", 3},
      {R"(moxname_reload_duration_seconds_bucket{le="0.005"})", 1},
      {R"(moxname_reload_duration_seconds_bucket{le="0.05"})", 2},
      {R"(moxname_rpc_duration_seconds_count{method="GetName"})", 2},
      {R"(moxname_rpc_duration_seconds_bucket{method="GetName",le="5e-05"})", 1},
      {R"(moxname_rpc_duration_seconds_count{method="Reload"})", 1},
      {R"(moxname_rpc_duration_seconds_count{method="PutName"})", 0},
      {R"(moxname_recycles_total{app="a"})", 2},
      {R"(moxname_recycles_total{app="b"})", 0},
      {R"(moxname_watch_joins_total{app="a"})", 0},
      {R"(moxname_watch_joins_total{app="b"})", 1},
      {R"(moxname_handout_to_join_seconds_count{app="b"})", 1},
      {R"(moxname_handout_to_join_seconds_sum{app="b"})", 2},
      {R"(moxname_handout_to_join_seconds_bucket{app="b",le="1"})", 0},
      {R"(moxname_handout_to_join_seconds_bucket{app="b",le="2.5"})", 1},
      {R"(moxname_pool_names{app="a"})", 10},
      {R"(moxname_pool_free_names{app="a"})", 6},
      {R"(moxname_pool_used_names{app="a"})", 4},
      {R"(moxname_pool_assigning_names{app="a"})", 1},
      {R"(moxname_pool_names{app="b"})", 3},
      {R"(moxname_pool_free_names{app="b"})", 3},
      {R"(moxname_center_up)", 1},
      {R"(moxname_center_registered)", 1},
      {R"(moxname_center_keepalive_rtt_seconds)", 0.0025},
      {R"(moxname_center_keepalives_answered_total)", 7},
      {R"(moxname_nacos_registered)", 1},
      {R"(moxname_nacos_last_beat_answered)", 0},
      {R"(moxname_nacos_beats_failed_total)", 3},
  };
  for (const auto& [series, value] : want) {
    // Stops the test at the first missing series, as at() below would throw on it.
    ASSERT_TRUE(s.contains(series)) << series;
    EXPECT_DOUBLE_EQ(s.at(series), value) << series;
  }
  // Unknown applications and methods must leave no series at all, not one at 0; otherwise callers
  // could grow the scrape with made-up names.
  EXPECT_FALSE(s.contains(R"(moxname_recycles_total{app="zzz"})"));
  EXPECT_FALSE(s.contains(R"(moxname_rpc_duration_seconds_count{method="Nope"})"));
  const double start = s.at("moxname_process_start_time_seconds");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The bounds only show that the value is a Unix time in seconds: a test process older than an
  // hour would fail here. The clock is read after the scrape, so the start cannot be later.
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now);
  // Found by its prefix because the labels depend on the build; only the value 1 is fixed.
  const auto build = std::find_if(s.begin(), s.end(), [](const auto& kv) {
    return kv.first.starts_with("moxname_build_info{");
  });
  ASSERT_NE(build, s.end());
  EXPECT_EQ(build->second, 1);
}

// Without sources a scrape has the counters and the process, and no gauges of parts it cannot
// see; a center link before its first answered keep-alive has no round trip.
TEST(MetricsTest, GaugesOnlyOfWhatCanBeSeen) {
  Metrics m({"a"});
  auto s = Parse(m.Scrape());
  EXPECT_TRUE(s.contains(R"(moxname_getname_requests_total{outcome="handed_out"})"));
  EXPECT_TRUE(s.contains("moxname_process_start_time_seconds"));
  // The center prefix ends in "up" because the join and leave counters also begin with
  // "moxname_center_" and may be present.
  for (const auto& [series, value] : s) {
    EXPECT_FALSE(series.starts_with("moxname_pool_")) << series;
    EXPECT_FALSE(series.starts_with("moxname_center_up")) << series;
    EXPECT_FALSE(series.starts_with("moxname_nacos_")) << series;
  }
  // Two ways to have no gauges: the census has no function at all, while the Nacos probe exists
  // but answers nullopt.
  m.SetSources(Metrics::Sources{
      .census = {},
      .center = []() -> std::optional<mox::LinkStatus> {
        // Up but not yet registered, with the round trip left at its default, which must drop that
        // gauge instead of showing 0.
        return mox::LinkStatus{true, false};
      },
      .nacos = []() -> std::optional<tessel::nacos::NamingHealth> { return std::nullopt; },
  });
  s = Parse(m.Scrape());
  EXPECT_EQ(s.at("moxname_center_up"), 1);
  EXPECT_EQ(s.at("moxname_center_registered"), 0);
  EXPECT_FALSE(s.contains("moxname_center_keepalive_rtt_seconds"));
  EXPECT_FALSE(s.contains("moxname_nacos_registered"));
}

// A pool of two names ("a-1", "a-2") in memory, with its watches told to the metrics.
class MetricsFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NamePool::Options o;
    // Short enough for a test to wait for a recycle, yet a join meant to beat it must come within
    // this time.
    o.recycle_timeout = 200ms;
    o.apps = {{"a", "a-"}};
    // Asked again by every load, so a reload gets the same two rows and keeps their entries.
    o.source = [](const std::string&, const std::string&) {
      NameRows rows;
      rows.push_back(NameRow{1, "a-1"});
      rows.push_back(NameRow{2, "a-2"});
      return std::expected<NameRows, base::Error>(std::move(rows));
    };
    o.events = metrics;
    pool = NamePool::Create(rt, std::move(o));
    // An error converts to true when there is one, so false means the load succeeded.
    ASSERT_FALSE(pool->InitNames());
    metrics->SetSources(Metrics::Sources{
        .census =
            [weak = std::weak_ptr<NamePool>(pool)](const std::function<void(const AppCensus&)>& v) {
              if (auto p = weak.lock()) {
                p->Census(v);
              }
            },
        .center = {},
        .nacos = {},
    });
  }
  void TearDown() override { pool->Close(); }

  // Scrapes anew on each call. A missing series gives -1, which no counter or gauge read here can
  // have, so it is told apart from 0.
  double Value(const std::string& series) {
    const auto s = Parse(metrics->Scrape());
    return s.contains(series) ? s.at(series) : -1;
  }

  // Declared first and so destroyed last: the pool, which runs its work on it, goes before it.
  base::Runtime rt{base::Runtime::Options{.loops = 1, .workers = 1, .short_workers = 1}};
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(std::vector<std::string>{"a"});
  std::shared_ptr<NamePool> pool;
};

// The receiver counts each call by its outcome and times its reloads; a join ends a watch and
// is timed from its hand-out; a watch that runs out is a recycle.
TEST_F(MetricsFeedTest, CallsAndWatchesAreCounted) {
  Handle h(pool, metrics);
  namepb::Data reply;
  struct Get {
    const char* app;
    const char* outcome;
  };
  // The third call for "a" finds the pool of two empty. The free names go out in row order, so a-1
  // is handed out first and a-2 second.
  for (const Get& g :
       {Get{"", "app_name_empty"}, Get{"nope", "app_not_exist"}, Get{"a", "handed_out"},
        Get{"a", "handed_out"}, Get{"a", "no_name_available"}}) {
    (void)h.GetName({}, namepb::Data{g.app, ""}, &reply);
  }
  EXPECT_EQ(Value(R"(moxname_getname_requests_total{outcome="app_name_empty"})"), 1);
  EXPECT_EQ(Value(R"(moxname_getname_requests_total{outcome="app_not_exist"})"), 1);
  EXPECT_EQ(Value(R"(moxname_getname_requests_total{outcome="handed_out"})"), 2);
  EXPECT_EQ(Value(R"(moxname_getname_requests_total{outcome="no_name_available"})"), 1);
  EXPECT_EQ(Value(R"(moxname_pool_assigning_names{app="a"})"), 2);

  // a-1's server joins; a-2's watch runs out.
  ASSERT_FALSE(pool->OnJoin(1));
  // The join reports to the metrics within the OnJoin call, so the counters can be read without
  // waiting.
  EXPECT_EQ(Value(R"(moxname_watch_joins_total{app="a"})"), 1);
  EXPECT_EQ(Value(R"(moxname_handout_to_join_seconds_count{app="a"})"), 1);
  // The join had to come before the watch's 200ms ran out.
  EXPECT_LT(Value(R"(moxname_handout_to_join_seconds_sum{app="a"})"), 0.2);
  // The pool reports a recycle before it ends the watch, so the counter is up to date once no
  // watch is left.
  ASSERT_TRUE(pool->WaitWatches(0, 10s));
  EXPECT_EQ(Value(R"(moxname_recycles_total{app="a"})"), 1);
  // a-2 went back to the free names; a-1 stays used by its joined server.
  EXPECT_EQ(Value(R"(moxname_pool_used_names{app="a"})"), 1);

  for (const auto& [app, name] :
       {std::pair{"", ""}, std::pair{"nope", "x"}, std::pair{"a", "a-1"}}) {
    (void)h.PutName({}, namepb::Data{app, name}, &reply);
  }
  EXPECT_EQ(Value(R"(moxname_putname_requests_total{outcome="param_invalid"})"), 1);
  EXPECT_EQ(Value(R"(moxname_putname_requests_total{outcome="app_not_exist"})"), 1);
  // "done" tells that the application is known, not that a name was freed: the pool gives no error
  // for a name it does not find.
  EXPECT_EQ(Value(R"(moxname_putname_requests_total{outcome="done"})"), 1);

  ASSERT_FALSE(h.Reload({}, namepb::Data{}, &reply));
  EXPECT_EQ(Value(R"(moxname_reloads_total{outcome="ok",trigger="rpc"})"), 1);
  // Only 1, as the load in SetUp called the pool directly and not through the receiver.
  EXPECT_EQ(Value("moxname_reload_duration_seconds_count"), 1);
}

// The counting center handler counts joins, handshakes and leaves by type and hands each on.
TEST_F(MetricsFeedTest, CenterEventsAreCountedAndPassedOn) {
  // Logs kind and server ID of each event, to show the order and that the arguments arrive
  // unchanged.
  struct Seen : mox::ServerChangeNotifyHandle {
    base::Error OnHandshake(mox::Socket*, const mox::CommonServer& s) override {
      log += "h" + std::to_string(s.ServerID);
      return {};
    }
    base::Error OnJoin(mox::Socket*, const mox::CommonServer& s) override {
      log += "j" + std::to_string(s.ServerID);
      // An error here shows that the wrapper returns the inner handler's answer.
      return base::Error("refused");
    }
    base::Error OnLeave(mox::Socket*, const mox::MsgCommonServerLeavePlatform& s) override {
      log += "l" + std::to_string(s.ServerID);
      return {};
    }
    std::string log;
  };
  auto inner = std::make_shared<Seen>();
  auto h = CountCenterEvents(inner, metrics);
  // The first two fields are ID and type. This is the only event of type 4, so its count of 1
  // below proves that a handshake counts as a join.
  EXPECT_FALSE(h->OnHandshake(nullptr, mox::CommonServer{1, 4, 0, 0}));
  EXPECT_EQ(h->OnJoin(nullptr, mox::CommonServer{2, 9, 0, 0}).Text(), "refused");
  EXPECT_FALSE(h->OnLeave(nullptr, mox::MsgCommonServerLeavePlatform{3, 9}));
  EXPECT_EQ(inner->log, "h1j2l3");
  EXPECT_EQ(Value(R"(moxname_center_joins_total{type="4"})"), 1);
  // Counted although the inner handler refused it.
  EXPECT_EQ(Value(R"(moxname_center_joins_total{type="9"})"), 1);
  EXPECT_EQ(Value(R"(moxname_center_leaves_total{type="9"})"), 1);
}

}  // namespace
}  // namespace app
