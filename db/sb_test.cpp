/*
 * Checks the statement builder by its rendered text and never sends a statement to a server. Two
 * tables of cases do most of the work: a RenderCase builds an SB, renders it and compares text and
 * collected arguments, and a FullCase inlines arguments through FullSql. The single tests after
 * them cover the flag rule of ToSql, the refusals, big integers, running without a handle, and
 * BindArgs, which follows rules of its own for marks and values. Obj and Cache are shared by the
 * whole test process, so a test that changes them can affect the others.
 */
#include "db/sb.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "db/db.hpp"

namespace db {
namespace {

struct RenderCase {
  std::string name;
  // A callback, so the builder and its copy of Obj are made when the test runs, not when the list
  // of cases is set up.
  std::function<SB()> build;
  std::string text;         // expected text; ignored when error is set
  std::string error;        // expected error text, empty when none
  std::vector<Value> args;  // expected collected arguments
};

// Compares the held type as well as the printed form, so a 5 stored as another integer type counts
// as different.
bool SameValue(const Value& a, const Value& b) {
  return a.index() == b.index() && PrintValue(a) == PrintValue(b);
}

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

// Each statement kind renders its text and collects its arguments in placeholder order, or
// refuses with its error text.
TEST_P(RenderTest, RendersTextAndArgs) {
  const RenderCase& c = GetParam();
  SB b = c.build();
  auto r = b.ToSql();
  if (!c.error.empty()) {
    // The streamed text is evaluated only when the assertion fails, which is when r does hold a
    // value.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().Text(), c.error);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, c.text);
  // Must be an ASSERT: the loop below indexes both lists by the expected size.
  ASSERT_EQ(b.Args().size(), c.args.size());
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    EXPECT_TRUE(SameValue(b.Args()[i], c.args[i]))
        << "arg " << i << ": " << PrintValue(b.Args()[i]) << " vs " << PrintValue(c.args[i]);
  }
}

// Gives a handle whose Type is replaced by the one under test. The render cases only read that
// field, for the LIMIT rule, and run nothing on the handle.
DatabasePtr Handle(std::string type) {
  auto h = Database::Open("mysql", "u:p@tcp(127.0.0.1:1)/x");
  (*h)->Type = std::move(type);
  return *h;
}

// The function at the end names each test after its case, so case names must be unique and use
// only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RenderTest,
    ::testing::Values(
        RenderCase{"select_from_where",
                   [] { return Select("ID, ServerName").From("t").Where("a=1"); },
                   "SELECT ID, ServerName FROM t WHERE a=1",
                   "",
                   {}},
        RenderCase{"select_without_from", [] { return Select("1"); }, "SELECT 1", "", {}},
        RenderCase{"select_all_clauses",
                   [] {
                     // The setters only store their texts, so the order of these calls does not
                     // matter; render fixes the order of the clauses. DB replaces the default
                     // handle that Select put in.
                     return Select("a, COUNT(*)")
                         .From("t")
                         .Where("b>0")
                         .Group("a")
                         .Order("a DESC")
                         .Limit("10")
                         .DB(Handle("mysql"));
                   },
                   "SELECT a, COUNT(*) FROM t WHERE b>0 GROUP BY a ORDER BY a DESC LIMIT 10",
                   "",
                   {}},
        RenderCase{"select_limit_without_handle",
                   [] { return Select("a").From("t").Limit("1,2"); },
                   "SELECT a FROM t LIMIT 1,2",
                   "",
                   {}},
        RenderCase{"select_limit_empty_type",
                   [] { return Select("a").From("t").Limit("3").DB(Handle("")); },
                   "SELECT a FROM t LIMIT 3",
                   "",
                   {}},
        RenderCase{"select_limit_mssql_left_out",
                   [] { return Select("a").From("t").Limit("3").DB(Handle("mssql")); },
                   "SELECT a FROM t",
                   "",
                   {}},
        RenderCase{"insert",
                   [] {
                     // The columns are given as b, a, c but come out as a, b, c because SBValues
                     // is a sorted map, and the arguments follow the same order. The IncVal loses
                     // its base field and is collected as a 64-bit 5.
                     return Insert("t", {{"b", "x"}, {"a", 1}, {"c", IncVal{5, "m"}}});
                   },
                   "INSERT INTO t (`a`,`b`,`c`) VALUES (?,?,?)",
                   "",
                   {Value(1), Value("x"), Value(std::int64_t{5})}},
        RenderCase{"insert_ignore",
                   [] {
                     // A null is collected as an argument like other values, not written into the
                     // text as NULL.
                     return Insert("t", {{"a", nullptr}}).Ignore();
                   },
                   "INSERT IGNORE INTO t (`a`) VALUES (?)",
                   "",
                   {Value(nullptr)}},
        RenderCase{"insert_without_table",
                   [] {
                     // Only the plain insert reports a missing table; delete, update and upsert
                     // give an empty text instead.
                     return Insert("", {{"a", 1}});
                   },
                   "",
                   "table cannot be empty",
                   {}},
        RenderCase{"insert_without_values",
                   [] { return Insert("t", {}); },
                   "",
                   "values cannot be empty",
                   {}},
        RenderCase{"delete",
                   [] { return Delete("t").Where("id=1"); },
                   "DELETE t FROM t WHERE id=1",
                   "",
                   {}},
        RenderCase{"delete_all_refused",
                   [] { return Delete("t"); },
                   "",
                   "deleting all data is not safe",
                   {}},
        RenderCase{
            "delete_all_unsafe", [] { return Delete("t").Unsafe(); }, "DELETE t FROM t", "", {}},
        RenderCase{"delete_without_table", [] { return Delete(""); }, "", "", {}},
        RenderCase{"update_inc_negative_no_base",
                   [] {
                     // With no base field the column itself is the base, written without back
                     // quotes. The number is part of the text, so no argument is expected.
                     return Update("t", {{"n", IncVal{-3, ""}}}).Where("id=1");
                   },
                   "UPDATE t SET `n`=n-3 WHERE id=1",
                   "",
                   {}},
        RenderCase{"update_inc_with_base",
                   [] {
                     // The base field may be another column: n is set from m plus 5.
                     return Update("t", {{"n", IncVal{5, "m"}}}).Where("id=1");
                   },
                   "UPDATE t SET `n`=m+5 WHERE id=1",
                   "",
                   {}},
        RenderCase{
            "update_inc_zero_and_plain",
            [] {
              // Zero counts as non-negative and gets a plus sign. The text has three marks but
              // only two arguments are collected, because the condition is copied as it stands and
              // its "?" belongs to no column.
              return Update("t", {{"a", "v"}, {"n", IncVal{0, ""}}, {"z", 2.5}}).Where("id=?");
            },
            "UPDATE t SET `a`=?,`n`=n+0,`z`=? WHERE id=?",
            "",
            {Value("v"), Value(2.5)}},
        RenderCase{"update_all_refused",
                   [] {
                     // The refusal depends only on the empty condition and the Unsafe flag, not on
                     // the values given.
                     return Update("t", {{"a", 1}});
                   },
                   "",
                   "updating all data is not safe",
                   {}},
        RenderCase{"update_all_unsafe",
                   [] {
                     return Update("t", {{"a", 1}}).Unsafe();
                   },
                   "UPDATE t SET `a`=?",
                   "",
                   {Value(1)}},
        RenderCase{"update_without_table",
                   [] {
                     // The table is checked before the condition, so this gives an empty text and
                     // not the refusal of an update without a condition.
                     return Update("", {{"a", 1}});
                   },
                   "",
                   "",
                   {}},
        RenderCase{
            "upsert",
            [] {
              // The arguments of the insert part, 7 and 1, come before the "x" of the update part.
              // The IncVal in the update part becomes "n+1" and takes no place among them.
              return InsertUpdate("t", {{"id", 7}, {"n", 1}}, {{"n", IncVal{1, ""}}, {"s", "x"}});
            },
            "INSERT INTO t (`id`,`n`) VALUES (?,?) ON DUPLICATE KEY UPDATE `n`=n+1,`s`=?",
            "",
            {Value(7), Value(1), Value("x")}},
        RenderCase{"upsert_keeps_incval_as_arg",
                   [] {
                     // Unlike in a plain insert, an IncVal in the insert part of an upsert is
                     // collected whole, so the expected argument is the IncVal and not the integer
                     // 2.
                     return InsertUpdate("t", {{"n", IncVal{2, ""}}}, {{"n", 1}});
                   },
                   "INSERT INTO t (`n`) VALUES (?) ON DUPLICATE KEY UPDATE `n`=?",
                   "",
                   {Value(IncVal{2, ""}), Value(1)}},
        RenderCase{"upsert_empty_values_accepted",
                   [] { return InsertUpdate("t", {}, {}); },
                   "INSERT INTO t () VALUES () ON DUPLICATE KEY UPDATE ",
                   "",
                   {}},
        RenderCase{"upsert_without_table",
                   [] {
                     return InsertUpdate("", {{"a", 1}}, {});
                   },
                   "",
                   "",
                   {}},
        RenderCase{"unknown_kind", [] { return SB(9).From("t"); }, "", "", {}}),
    [](const ::testing::TestParamInfo<RenderCase>& p) { return p.param.name; });

// Only a single true flag asks for the full form; the arguments are collected afresh each time.
TEST(ToSqlTest, FullFormOnlyWithOneTrueFlag) {
  // The four renderings share one builder, and the final count of one argument shows that each
  // starts its list afresh. In the full form the single quote inside the text is removed, so
  // "it's" appears as 'its'. Two flags fall back to the placeholder form even when both are true.
  SB b = Update("t", {{"s", "it's"}}).Where("id=1");
  EXPECT_EQ(b.ToSql(true).value(), "UPDATE t SET `s`='its' WHERE id=1");
  EXPECT_EQ(b.ToSql(false).value(), "UPDATE t SET `s`=? WHERE id=1");
  EXPECT_EQ(b.ToSql(true, true).value(), "UPDATE t SET `s`=? WHERE id=1");
  EXPECT_EQ(b.ToSql().value(), "UPDATE t SET `s`=? WHERE id=1");
  EXPECT_EQ(b.Args().size(), 1u);
}

// The upsert passes an IncVal of its insert part on as an argument, which the full form cannot
// render.
TEST(ToSqlTest, UpsertWithIncValHasNoFullForm) {
  // Rendering the placeholder text succeeds; the failure comes from the inlining step, which stops
  // at the first argument. The error therefore quotes the statement with its marks still in place.
  auto r = InsertUpdate("t", {{"n", IncVal{5, "m"}}}, {{"n", 1}}).ToSql(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "invalid sql argument type: db.IncVal => {5 m} (sql: INSERT INTO t (`n`) VALUES (?) "
            "ON DUPLICATE KEY UPDATE `n`=?)");
}

struct FullCase {
  std::string text;
  std::vector<Value> args;
  std::string want;
};

class FullSqlTest : public ::testing::TestWithParam<FullCase> {};

// Each "?" takes the next argument in its rendering; extra arguments follow the last piece,
// missing ones leave the "?" out.
TEST_P(FullSqlTest, InlinesArguments) {
  const FullCase& c = GetParam();
  auto r = FullSql(c.text, c.args);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, c.want);
}

// The number cases pin down the fixed notation: 1e21 is written out with all its zeros. A float is
// widened to double first, so 0.1f shows the digits of the widened value, while 2.5f is exact and
// stays short. A text without marks comes back unchanged even when arguments are given. In quoted
// texts a single quote is dropped and a backslash is doubled.
INSTANTIATE_TEST_SUITE_P(
    Renderings, FullSqlTest,
    ::testing::Values(
        FullCase{"a=? AND b=?", {1, "x'y"}, "a=1 AND b='xy'"},
        FullCase{"a=? AND b=?", {1}, "a=1 AND b="}, FullCase{"a=?", {1, 2}, "a=12"},
        FullCase{"no marks", {1, 2}, "no marks"}, FullCase{"?", {}, ""},
        FullCase{"?,?", {nullptr, true}, "NULL,true"}, FullCase{"?", {false}, "false"},
        FullCase{"?,?,?", {std::int8_t{-5}, std::uint16_t{65535}, std::int32_t{-7}}, "-5,65535,-7"},
        FullCase{
            "?,?",
            {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
            "-9223372036854775808,18446744073709551615"},
        FullCase{"?", {0.1}, "0.1"}, FullCase{"?", {123.456}, "123.456"},
        FullCase{"?", {1e21}, "1000000000000000000000"}, FullCase{"?", {1e-7}, "0.0000001"},
        FullCase{"?", {-0.0}, "-0"}, FullCase{"?", {3.0}, "3"},
        FullCase{"?", {0.1f}, "0.10000000149011612"}, FullCase{"?", {2.5f}, "2.5"},
        FullCase{"?",
                 {*BigInt::Parse("123456789012345678901234567890")},
                 "123456789012345678901234567890"},
        FullCase{"?", {BigInt()}, "<nil>"}, FullCase{"?", {*BigInt::Parse("+42")}, "42"},
        FullCase{"?", {"a\\b"}, "'a\\\\b'"}, FullCase{"?", {""}, "''"}));

// A value the full form cannot render is refused with its type, its value and the statement.
TEST(FullSqlErrorTest, IncValIsRefused) {
  std::vector<Value> args{IncVal{5, "m"}};
  auto r = FullSql("x=?", args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid sql argument type: db.IncVal => {5 m} (sql: x=?)");
}

// Only a signed run of digits makes a big integer, so it always renders as a number.
TEST(BigIntTest, OnlyDigitsParse) {
  EXPECT_TRUE(BigInt::Parse("-1").has_value());
  // The full form writes big integers without quotes, so whatever Parse accepted would become part
  // of the statement itself.
  for (const char* bad : {"", "-", "1e5", "1 OR 1=1", " 1", "0x10"}) {
    EXPECT_FALSE(BigInt::Parse(bad).has_value()) << bad;
  }
}

// The builder and the module state: the identifier quote is the back quote, the default handle
// is empty and the cache starts with the empty namespace "default".
TEST(ModuleStateTest, DefaultsAtStart) {
  EXPECT_EQ(WrapSymbol, '`');
  // Holds only as long as no test that ran earlier in the same process has set Obj.
  EXPECT_EQ(Obj, nullptr);
  EXPECT_TRUE(Cache.HasNamespace("default"));
  EXPECT_FALSE(Cache.HasNamespace("other"));
  Cache.Set("t", "k", 5);
  ASSERT_TRUE(Cache.Get("t", "k").has_value());
  // any_cast needs the exact stored type: the 5 was stored as an int, and asking for another
  // integer type would throw.
  EXPECT_EQ(std::any_cast<int>(*Cache.Get("t", "k")), 5);
  EXPECT_FALSE(Cache.Get("t", "missing").has_value());
}

// A statement without a handle is an error, not a crash.
TEST(SBRunTest, NoHandleIsAnError) {
  // Both statements render without error, so the failure comes from the handle check that follows.
  // The insert needs its table and a value for that, or it would be refused earlier for another
  // reason.
  auto rows = Select("1").Query();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), "sql: the statement has no database handle");
  auto res = Insert("t", {{"a", 1}}).Exec();
  ASSERT_FALSE(res.has_value());
}

// Arguments bind into "?" outside quoted texts, quoted names and comments, through the quoting
// function given; the counts must match and unbindable values are refused.
TEST(BindArgsTest, PlaceholdersOutsideQuotesAndComments) {
  // The angle brackets show which arguments went through the quoting function: the text "a"
  // becomes <a>, while numbers stay bare.
  auto quote = [](std::string_view s) { return "<" + std::string(s) + ">"; };
  struct Case {
    std::string query;
    std::vector<Value> args;
    // Decides where a quoted text ends. When true, the quote after a backslash is part of the
    // text, so the "?" behind it stays; when false, that quote closes the text and a later "?" is
    // bound.
    bool backslash_escapes;
    std::string want;  // or the error text
    bool ok;
  };
  // Two dashes start a comment only when a space follows, so "1--?" still takes its argument, and
  // a comment ends at the newline, after which marks count again. Binding differs from the full
  // form: true becomes 1 instead of true, and an absent big integer becomes NULL instead of <nil>.
  // The expected count covers only marks that can be bound, so "SELECT '?'" takes none.
  const std::vector<Case> cases = {
      {"SELECT ?, ?", {1, "a"}, true, "SELECT 1, <a>", true},
      {"SELECT '?', \"?\", `?`, ?", {2}, true, "SELECT '?', \"?\", `?`, 2", true},
      {"SELECT 'it''s ?', ?", {3}, true, "SELECT 'it''s ?', 3", true},
      {"SELECT 'a\\'?', ?", {4}, true, "SELECT 'a\\'?', 4", true},
      {"SELECT 'a\\', ?", {5}, false, "SELECT 'a\\', 5", true},
      {"SELECT ? -- ?\n, ?", {6, 7}, true, "SELECT 6 -- ?\n, 7", true},
      {"SELECT ? # ?\n", {8}, true, "SELECT 8 # ?\n", true},
      {"SELECT /* ? */ ?", {9}, true, "SELECT /* ? */ 9", true},
      {"SELECT 1--?", {10}, true, "SELECT 1--10", true},
      {"SELECT ?, ?, ?, ?",
       {nullptr, true, 1.5, BigInt()},
       true,
       "SELECT NULL, 1, 1.5, NULL",
       true},
      {"SELECT ?", {1, 2}, true, "sql: expected 1 arguments, got 2", false},
      {"SELECT ?, ?", {1}, true, "sql: expected 2 arguments, got 1", false},
      {"SELECT ?", {IncVal{1, ""}}, true, "sql: unsupported argument type db.IncVal", false},
      {"SELECT ?",
       {std::numeric_limits<double>::infinity()},
       true,
       "sql: unsupported value inf",
       false},
      {"SELECT '?'", {}, true, "SELECT '?'", true},
  };
  for (const Case& c : cases) {
    auto r = BindArgs(c.query, c.args, c.backslash_escapes, quote);
    if (c.ok) {
      // A failed ASSERT leaves the test, so the cases after it are not checked; the query is
      // printed to show which one failed.
      ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.query;
    } else {
      ASSERT_FALSE(r.has_value()) << c.query << " gave " << *r;
      EXPECT_EQ(r.error().Text(), c.want) << c.query;
    }
  }
}

}  // namespace
}  // namespace db
