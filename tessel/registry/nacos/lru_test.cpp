#include "tessel/registry/nacos/lru.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessel::nacos {
namespace {

struct LruCase {
  const char* name;
  std::size_t capacity;
  // Applied in order: "+k" adds k (its value: the number of that add, counting from 1),
  // "?k" reads k.
  std::vector<std::string> steps;
  std::map<std::string, int> kept;  // every key left, with its value
};

// Keys named k0, k1, ... k<n-1>, each added once.
std::vector<std::string> Adds(int n, const std::string& prefix = "k") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("+" + prefix + std::to_string(i));
  }
  return out;
}

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cache holds at most its capacity; a full cache drops the entry least recently added or
// read; reading or adding again makes an entry the most recent, and adding again replaces its
// value.
TEST(LruCacheTest, SizeBoundAndRecency) {
  std::map<std::string, int> first256;
  for (int i = 1; i <= 256; ++i) {
    first256["k" + std::to_string(i)] = i + 1;
  }
  std::map<std::string, int> read_kept = first256;
  read_kept.erase("k1");
  read_kept["k0"] = 1;
  const std::vector<LruCase> cases = {
      {"below the bound", 3, {"+a", "+b"}, {{"a", 1}, {"b", 2}}},
      {"at the bound", 3, {"+a", "+b", "+c"}, {{"a", 1}, {"b", 2}, {"c", 3}}},
      {"one past: the oldest goes", 3, {"+a", "+b", "+c", "+d"}, {{"b", 2}, {"c", 3}, {"d", 4}}},
      {"a read keeps an entry", 3, {"+a", "+b", "+c", "?a", "+d"}, {{"a", 1}, {"c", 3}, {"d", 4}}},
      {"a miss changes nothing", 3, {"+a", "+b", "+c", "?x", "+d"}, {{"b", 2}, {"c", 3}, {"d", 4}}},
      {"adding again replaces and keeps",
       3,
       {"+a", "+b", "+c", "+a", "+d"},
       {{"a", 4}, {"c", 3}, {"d", 5}}},
      {"no capacity holds one", 0, {"+a", "+b"}, {{"b", 2}}},
      {"256 entries", 256, Adds(256),
       [] {
         std::map<std::string, int> m;
         for (int i = 0; i < 256; ++i) {
           m["k" + std::to_string(i)] = i + 1;
         }
         return m;
       }()},
      {"the 257th drops the first", 256, Adds(257), first256},
      {"the first read before the 257th stays", 256, Then(Then(Adds(256), {"?k0"}), {"+k256"}),
       read_kept},
  };
  for (const LruCase& c : cases) {
    SCOPED_TRACE(c.name);
    LruCache<int> cache(c.capacity);
    int adds = 0;
    for (const std::string& step : c.steps) {
      const std::string key = step.substr(1);
      if (step[0] == '+') {
        cache.Add(key, ++adds);
      } else {
        (void)cache.Get(key);
      }
    }
    EXPECT_EQ(cache.Len(), c.kept.size());
    // Every key ever named is either kept with its value or gone.
    for (const std::string& step : c.steps) {
      const std::string key = step.substr(1);
      const auto want = c.kept.find(key);
      EXPECT_EQ(cache.Contains(key), want != c.kept.end()) << key;
    }
    for (const auto& [key, value] : c.kept) {
      EXPECT_EQ(cache.Get(key), value) << key;
    }
  }
}

}  // namespace
}  // namespace tessel::nacos
