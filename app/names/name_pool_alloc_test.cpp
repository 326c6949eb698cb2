// The steady state of the pool touches no allocator: once a load has sized the tables, the watch
// queue and its join signals, GetName, a join, a leave and PutName allocate nothing. Counted by
// replacing the global allocation functions of this test program; only the allocations of the
// thread that counts are counted. Also: the join index agrees with a map under random stores and
// removals (its removals shift probe runs back, which a wrong shift breaks).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/names/join_index.hpp"
#include "app/names/name_pool.hpp"
#include "base/runtime.hpp"
#include "xlog/xlog.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;
std::unique_ptr<std::string> sink;

void* Allocate(std::size_t n) {
  if (counting) {
    ++allocations;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t a) {
  if (counting) {
    ++allocations;
  }
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) {
    return p;
  }
  throw std::bad_alloc();
}

}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot see that they are the
// program's operator new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Counts the allocations `fn` makes on this thread.
template <class Fn>
std::size_t AllocationsOf(Fn fn) {
  allocations = 0;
  counting = true;
  fn();
  counting = false;
  return allocations;
}

// Names longer than a short string's inline room, so that a copy of one would allocate.
std::string LongName(std::int64_t i) { return fmt::format("steady-state-server-{:08}", i); }

TEST(NamePoolAllocationTest, SteadyStateTouchesNoAllocator) {
  constexpr std::int64_t kNames = 5000;
  xlog::SetLevel(xlog::WarnLevel);  // the info lines are the log's business, not the pool's
  base::Runtime rt({.loops = 2, .workers = 2});
  app::NamePool::Options o;
  o.recycle_timeout = std::chrono::hours(1);
  o.apps = {{"gs", "steady-"}};
  o.source = [](const std::string&,
                const std::string&) -> std::expected<app::NameRows, base::Error> {
    app::NameRows rows(static_cast<std::size_t>(kNames));
    for (std::int64_t i = 0; i < kNames; ++i) {
      rows[static_cast<std::size_t>(i)] = app::NameRow{i + 1, LongName(i + 1)};
    }
    return rows;
  };
  auto pool = app::NamePool::Create(rt, std::move(o));
  ASSERT_FALSE(pool->InitNames());

  const app::CallContext ctx;
  const app::NameArg arg{"gs", ""};
  app::NameArg reply;
  app::NameArg put{"gs", ""};
  app::NameArg none;
  // Warm-up: every name goes out once, so that each watch slot has held a name.
  std::vector<std::uint32_t> ids;
  for (std::int64_t i = 0; i < kNames; ++i) {
    ASSERT_FALSE(pool->GetName(ctx, arg, reply));
    ids.push_back(static_cast<std::uint32_t>(std::stoul(reply.Name.substr(20))));
  }
  for (const std::uint32_t id : ids) {
    ASSERT_FALSE(pool->OnLeave(id));
    ASSERT_FALSE(pool->OnJoin(id));  // ends the watch, the name stays used
    ASSERT_FALSE(pool->OnLeave(id));
  }
  ASSERT_EQ(pool->WatchCount(), 0u);
  put.Name.reserve(64);
  // The count sees what a copy of one name costs.
  ASSERT_EQ(AllocationsOf([&] { sink = std::make_unique<std::string>(reply.Name); }), 2u);
  sink.reset();

  struct Case {
    const char* what;
    std::function<void()> step;
  };
  const std::vector<Case> cases = {
      {"GetName", [&] { ASSERT_FALSE(pool->GetName(ctx, arg, reply)); }},
      {"join of the name just handed out",
       [&] {
         ASSERT_FALSE(pool->GetName(ctx, arg, reply));
         const auto id = static_cast<std::uint32_t>(std::stoul(reply.Name.substr(20)));
         ASSERT_FALSE(pool->OnJoin(id));
         ASSERT_FALSE(pool->OnLeave(id));
       }},
      {"PutName (a recycle by name)",
       [&] {
         ASSERT_FALSE(pool->GetName(ctx, arg, reply));
         put.Name.assign(reply.Name);
         ASSERT_FALSE(pool->PutName(ctx, put, none));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Together the cases keep at most 2000 watches pending, fewer than the warm-up had.
    const std::size_t n = AllocationsOf([&] {
      for (int i = 0; i < 1000; ++i) {
        c.step();
      }
    });
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(pool->PendingWatches(), 2000u);
  pool->Close();
  xlog::SetLevel(xlog::InfoLevel);
}

}  // namespace

namespace {

// Random stores and removals of names drawn from a small set, so that probe runs grow long and
// wrap around the end of the slots; after every step each name's ticket is the map's.
TEST(JoinIndexTest, AgreesWithAMapUnderRandomChanges) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back(fmt::format("name-{}", i));
  }
  std::vector<std::string> byTicket(100000);
  const auto name_of = [&](std::uint32_t t) -> std::string_view { return byTicket[t]; };
  for (const std::size_t reserve : {std::size_t{0}, std::size_t{16}, std::size_t{400}}) {
    SCOPED_TRACE(reserve);
    app::JoinIndex index;
    index.Reserve(reserve);
    std::map<std::string, std::uint32_t> want;
    std::mt19937 rng(static_cast<unsigned>(reserve) + 7);
    for (std::uint32_t t = 0; t < byTicket.size(); ++t) {
      const std::string& name = names[rng() % names.size()];
      const std::size_t hash = app::JoinIndex::HashOf(name);
      if (rng() % 3 != 0) {
        byTicket[t] = name;
        const auto old = index.Store(name, hash, t, name_of);
        auto it = want.find(name);
        ASSERT_EQ(old.has_value(), it != want.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
        }
        want[name] = t;
      } else if (auto it = want.find(name); it != want.end()) {
        // Removing with a stale ticket changes nothing; with the current one it goes, as it
        // does when taken.
        index.Remove(name, hash, it->second + 1, name_of);
        ASSERT_EQ(index.Find(name, hash, name_of), it->second);
        if (rng() % 2 == 0) {
          index.Remove(name, hash, it->second, name_of);
        } else {
          ASSERT_EQ(index.Take(name, hash, name_of), it->second);
        }
        want.erase(it);
      }
      ASSERT_EQ(index.Size(), want.size());
      if (t % 97 == 0) {
        for (const std::string& n : names) {
          auto it = want.find(n);
          const auto got = index.Find(n, app::JoinIndex::HashOf(n), name_of);
          ASSERT_EQ(got.has_value(), it != want.end()) << n;
          if (got) {
            ASSERT_EQ(*got, it->second) << n;
          }
        }
      }
    }
  }
}

}  // namespace
