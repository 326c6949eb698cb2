/*
 * Turns a builder's stored clauses into SQL text and runs it. ToSql, Query and Exec all go through
 * render, which empties args_, picks the clauses for the statement kind and lets two helpers write
 * column lists while they append the matching values to args_. The order of those appends must
 * equal the order of the "?" marks in the text. Query and Exec look at the handle only after
 * rendering, so a refused statement reports its own error even without one. FullSql works apart
 * from the builder's state.
 */
#include "db/sb.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <fmt/format.h>

#include "db/text.hpp"

namespace db {

namespace {

const Error ErrNoHandle("sql: the statement has no database handle");

std::string Wrap(std::string_view column) {
  std::string s;
  s.reserve(column.size() + 2);
  s.push_back(WrapSymbol);
  s.append(column);
  s.push_back(WrapSymbol);
  return s;
}

// Fixed notation without a precision gives the shortest digits that read back the same. The
// longest such texts of a double stay under 350 characters, so the buffer holds them and ec needs
// no check.
std::string Decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, ptr);
}

std::expected<std::string, Error> RenderFull(const Value& v, std::string_view text) {
  return std::visit(
      [&](const auto& x) -> std::expected<std::string, Error> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool is an integral type too, so this branch must stay ahead of the next one, or true
          // would print as 1.
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return Decimal(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return fmt::format("'{}'", Quote(x));
        } else if constexpr (std::is_same_v<T, BigInt>) {
          return x.absent() ? std::string("<nil>") : x.Digits();
        } else {
          // Reached by a type that matches no branch above. The name is a fixed text, so a new
          // type in Value needs its own branch to be reported correctly.
          return std::unexpected(Error(fmt::format("invalid sql argument type: {} => {} (sql: {})",
                                                   "db.IncVal", PrintValue(v), text)));
        }
      },
      v);
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::expected<std::string, Error> FullSql(std::string_view text, std::span<const Value> args) {
  if (text.find('?') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t next = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t q = text.find('?', pos);
    out.append(text.substr(pos, q == std::string_view::npos ? std::string_view::npos : q - pos));
    // With n marks there are n+1 pieces, and each takes one argument while they last. "a=?" with 1
    // and 2 has the pieces "a=" and "", giving "a=12"; a third argument would be dropped.
    if (next < args.size()) {
      auto r = RenderFull(args[next++], text);
      if (!r) return std::unexpected(r.error());
      out += *r;
    }
    if (q == std::string_view::npos) break;
    pos = q + 1;
  }
  return out;
}

// Each column adds a leading comma to both lists, which render strips, and one value to args_.
// With inc_as_int an IncVal{5, "m"} is collected as the plain integer 5; otherwise it is collected
// whole.
void SB::buildInsertParams(const SBValues& values, bool inc_as_int, std::string& fields,
                           std::string& marks) {
  for (const auto& [column, value] : values) {
    fields += ",";
    fields += Wrap(column);
    marks += ",?";
    if (inc_as_int && std::holds_alternative<IncVal>(value)) {
      args_.emplace_back(std::get<IncVal>(value).Val);
    } else {
      args_.push_back(value);
    }
  }
}

// An IncVal is written straight into the text and collects no argument; other values get a "?" and
// go to args_.
std::string SB::buildUpdateParams(const SBValues& values) {
  std::string list;
  for (const auto& [column, value] : values) {
    list += ",";
    list += Wrap(column);
    list += "=";
    if (const IncVal* inc = std::get_if<IncVal>(&value)) {
      list += inc->BaseField.empty() ? column : inc->BaseField;
      // A negative number brings its own minus sign: 5 on base m gives "m+5", -3 on column n gives
      // "n-3".
      if (inc->Val >= 0) list += "+";
      list += std::to_string(inc->Val);
    } else {
      list += "?";
      args_.push_back(value);
    }
  }
  return list;
}

std::expected<std::string, Error> SB::render(bool full) {
  // Without this a second rendering of the same builder would collect its arguments twice.
  args_.clear();
  std::string text;
  // Drops the leading comma of a list. The empty check is needed because substr(1) throws on an
  // empty string.
  auto rest = [](const std::string& s) { return s.empty() ? s : s.substr(1); };
  switch (t_) {
    case TypeSelect:
      text = "SELECT " + field_;
      if (!table_.empty()) text += " FROM " + table_;
      if (!where_.empty()) text += " WHERE " + where_;
      if (!group_.empty()) text += " GROUP BY " + group_;
      if (!order_.empty()) text += " ORDER BY " + order_;
      // A handle of another type gets no LIMIT and no error; without a handle the MySQL form is
      // assumed.
      if (!limit_.empty() && (db_ == nullptr || db_->Type.empty() || db_->Type == "mysql")) {
        text += " LIMIT " + limit_;
      }
      break;
    case TypeInsert: {
      if (table_.empty()) return std::unexpected(Error("table cannot be empty"));
      if (values_.empty()) return std::unexpected(Error("values cannot be empty"));
      std::string fields;
      std::string marks;
      buildInsertParams(values_, true, fields, marks);
      text = (ignore_ ? "INSERT IGNORE INTO " : "INSERT INTO ") + table_ + " (" + rest(fields) +
             ") VALUES (" + rest(marks) + ")";
      break;
    }
    case TypeDelete:
      // No table gives an empty text rather than an error, and this comes before the check on the
      // condition.
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) {
        return std::unexpected(Error("deleting all data is not safe"));
      }
      text = "DELETE " + table_ + " FROM " + table_;
      if (!where_.empty()) text += " WHERE " + where_;
      break;
    case TypeUpdate:
      if (table_.empty()) break;
      if (where_.empty() && !unsafe_) {
        return std::unexpected(Error("updating all data is not safe"));
      }
      text = "UPDATE " + table_ + " SET " + rest(buildUpdateParams(values_));
      if (!where_.empty()) text += " WHERE " + where_;
      break;
    case TypeInsertUpdate: {
      if (table_.empty()) break;
      std::string fields;
      std::string marks;
      // The insert part must be built before the update part, since its marks come first: {id: 7,
      // n: 1} followed by {s: "x"} collects 7, 1, "x".
      buildInsertParams(values_, false, fields, marks);
      text = "INSERT INTO " + table_ + " (" + rest(fields) + ") VALUES (" + rest(marks) +
             ") ON DUPLICATE KEY UPDATE " + rest(buildUpdateParams(values2_));
      break;
    }
    default:
      break;
  }
  if (full) return FullSql(text, args_);
  return text;
}

std::expected<Results, Error> SB::Query(std::span<const Value> args) {
  auto text = render(false);
  if (!text) return std::unexpected(text.error());
  if (debug_) {
    std::string params = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) params += " ";
      params += PrintValue(args[i]);
    }
    params += "]";
    // Built whole and written with one call, so output of other threads on stderr does not land
    // inside it.
    std::string line =
        Now() + " \n\tSQL prepare statement:\n\t " + *text + " \n\tParams:\n\t " + params + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (db_ == nullptr) return std::unexpected(ErrNoHandle);
  return db_->Select(*text, args);
}

// Rendering comes first because it fills args_. Only column values are collected, so a "?" in the
// Where text adds no argument.
std::expected<ExecResult, Error> SB::Exec() {
  auto text = render(false);
  if (!text) return std::unexpected(text.error());
  if (db_ == nullptr) return std::unexpected(ErrNoHandle);
  return db_->Exec(*text, std::span<const Value>(args_));
}

SB Select(std::string_view fields) {
  SB b(TypeSelect);
  // The handle is copied now: a later change of Obj does not reach this builder, while calling DB
  // on it replaces the handle.
  b.Field(fields).DB(Obj);
  return b;
}

SB Insert(std::string_view table, SBValues values) {
  SB b(TypeInsert);
  b.From(table).Values(std::move(values)).DB(Obj);
  return b;
}

SB Update(std::string_view table, SBValues values) {
  SB b(TypeUpdate);
  b.From(table).Values(std::move(values)).DB(Obj);
  return b;
}

SB Delete(std::string_view table) {
  SB b(TypeDelete);
  b.From(table).DB(Obj);
  return b;
}

SB InsertUpdate(std::string_view table, SBValues values, SBValues values2) {
  SB b(TypeInsertUpdate);
  b.From(table).Values(std::move(values)).Values2(std::move(values2)).DB(Obj);
  return b;
}

}  // namespace db
