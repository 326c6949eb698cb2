#pragma once

// `SB`: one SQL statement under construction (INSERT, DELETE, UPDATE, SELECT or the MySQL
// upsert), rendered with "?" placeholders and its arguments, and run on a `Database`.
// A builder belongs to one thread; `FullSql` is a pure function.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/value.hpp"

namespace db {

enum StatementType : int {
  TypeInsert = 1,
  TypeDelete = 2,
  TypeUpdate = 3,
  TypeSelect = 4,
  TypeInsertUpdate = 5,
};

// Column -> value; rendered in column order.
using SBValues = std::map<std::string, Value, std::less<>>;

// Wraps column names in INSERT, UPDATE and upsert lists: the back quote.
extern const char WrapSymbol;

// The module's default handle; empty unless the program sets it.
extern DatabasePtr Obj;

class SB {
 public:
  SB() = default;
  explicit SB(int type) : t_(type) {}

  SB& DB(DatabasePtr handle) {
    db_ = std::move(handle);
    return *this;
  }
  SB& From(std::string_view table) {
    table_ = table;
    return *this;
  }
  SB& Table(std::string_view table) { return From(table); }
  SB& Where(std::string_view condition) {
    where_ = condition;
    return *this;
  }
  SB& Field(std::string_view fields) {
    field_ = fields;
    return *this;
  }
  SB& Group(std::string_view group) {
    group_ = group;
    return *this;
  }
  SB& Order(std::string_view order) {
    order_ = order;
    return *this;
  }
  SB& Limit(std::string_view limit) {
    limit_ = limit;
    return *this;
  }
  SB& Type(int type) {
    t_ = type;
    return *this;
  }
  SB& Values(SBValues values) {
    values_ = std::move(values);
    return *this;
  }
  SB& Values2(SBValues values) {
    values2_ = std::move(values);
    return *this;
  }
  SB& Ignore(bool on = true) {
    ignore_ = on;
    return *this;
  }
  SB& Debug(bool on = true) {
    debug_ = on;
    return *this;
  }
  SB& Unsafe(bool on = true) {
    unsafe_ = on;
    return *this;
  }

  // The text with "?" placeholders; with exactly one flag, and that flag true, the text with
  // the arguments inlined (`FullSql`) instead.
  template <class... B>
  requires(std::same_as<B, bool>&&...) std::expected<std::string, Error> ToSql(B... returnFullSql) {
    const bool flags[] = {false, returnFullSql...};
    return render(sizeof...(B) == 1 && flags[1]);
  }

  // Renders a SELECT and runs it with `args` (a SELECT collects no arguments of its own).
  std::expected<Results, Error> Query(std::span<const Value> args);
  template <ValueArg... A>
  std::expected<Results, Error> Query(A&&... args) {
    const std::vector<Value> v{Value(std::forward<A>(args))...};
    return Query(std::span<const Value>(v));
  }

  // Renders a writing statement and runs it with the arguments it collected.
  std::expected<ExecResult, Error> Exec();

  // The arguments collected by the last rendering, in placeholder order.
  const std::vector<Value>& Args() const { return args_; }

 private:
  std::expected<std::string, Error> render(bool full);
  std::string buildUpdateParams(const SBValues& values);
  void buildInsertParams(const SBValues& values, bool inc_as_int, std::string& fields,
                         std::string& marks);

  DatabasePtr db_;
  int t_ = 0;
  std::string field_;
  std::string table_;
  std::string where_;
  std::string group_;
  std::string order_;
  std::string limit_;
  SBValues values_;
  SBValues values2_;
  bool ignore_ = false;
  bool debug_ = false;
  bool unsafe_ = false;
  std::vector<Value> args_;
};

// A SELECT of `fields` on the default handle `Obj`.
SB Select(std::string_view fields);
// The writing kinds on the default handle, for `table`.
SB Insert(std::string_view table, SBValues values);
SB Update(std::string_view table, SBValues values);
SB Delete(std::string_view table);
SB InsertUpdate(std::string_view table, SBValues values, SBValues values2);

// The statement with each "?" replaced by the rendering of the next argument (for logs): NULL,
// true/false, integers in decimal, floating point as the shortest decimal that reads back the
// same (never in exponent form), texts in single quotes after `Quote`. Extra arguments follow
// the last piece; missing ones leave the "?" out.
std::expected<std::string, Error> FullSql(std::string_view text, std::span<const Value> args);

}  // namespace db
