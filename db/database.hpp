#pragma once

// `Database`: a handle over a pool of MySQL connections that runs statements and returns rows
// as texts. The pool opens connections lazily, keeps at most max-idle of them idle (2 by
// default), never has more than max-open open (0 = no limit; callers beyond it wait for a free
// one) and closes a connection once it is older than the max lifetime (0 = no limit).
// Thread-safe: one handle serves any number of threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/dsn.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

namespace db {

using base::Error;

class Database;
using DatabasePtr = std::shared_ptr<Database>;

// What a writing statement did.
struct ExecResult {
  std::int64_t LastInsertId = 0;
  std::int64_t RowsAffected = 0;
};

// The pool's counters at one moment.
struct DBStats {
  int MaxOpenConnections = 0;
  int OpenConnections = 0;  // in use + idle (+ being opened)
  int InUse = 0;
  int Idle = 0;
  std::int64_t WaitCount = 0;  // callers that had to wait for a connection
  std::int64_t MaxIdleClosed = 0;
  std::int64_t MaxLifetimeClosed = 0;
  std::int64_t BadConnClosed = 0;  // connections found dead and dropped
};

// The time-outs the driver holds for each new connection, in whole seconds; 0 is none.
struct DriverTimeouts {
  unsigned int connect = 0;
  unsigned int read = 0;
  unsigned int write = 0;
};

template <class T>
concept ValueArg = std::constructible_from<Value, T>;

class Database {
 public:
  // Checks the driver name ("mysql") and parses the data source name; connects nothing.
  static std::expected<DatabasePtr, Error> Open(std::string_view driver, std::string_view dsn);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Kind of database; "mysql" for handles of this system. The builder looks at it for LIMIT.
  std::string Type;

  // n <= 0 keeps no idle connection; never more than the max open.
  void SetMaxIdleConns(int n);
  // n <= 0: no limit. Lowers the max idle to n when it is higher.
  void SetMaxOpenConns(int n);
  // d <= 0: connections are kept however old.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxLifetime(std::int64_t nanoseconds) {
    SetConnMaxLifetime(std::chrono::nanoseconds(nanoseconds));
  }

  // Checks that the server answers (opening a connection if none is idle).
  Error Ping();

  // Runs a statement with no deadline. Each "?" outside quotes and comments takes the next
  // argument, escaped for the connection; the count must match.
  std::expected<ExecResult, Error> Exec(std::string_view query, std::span<const Value> args);
  template <ValueArg... A>
  std::expected<ExecResult, Error> Exec(std::string_view query, A&&... args) {
    const std::vector<Value> v{Value(std::forward<A>(args))...};
    return Exec(query, std::span<const Value>(v));
  }

  // Runs a query with no deadline and reads all rows; every column as text, NULL as the empty
  // text, of two columns with the same name the later one.
  std::expected<Results, Error> Select(std::string_view query, std::span<const Value> args);
  template <ValueArg... A>
  std::expected<Results, Error> Select(std::string_view query, A&&... args) {
    const std::vector<Value> v{Value(std::forward<A>(args))...};
    return Select(query, std::span<const Value>(v));
  }

  DBStats Stats() const;

  // What the driver is given for each connection this handle opens; connects nothing.
  std::expected<DriverTimeouts, Error> Timeouts() const;

  // Closes the idle connections and refuses new work; connections in use close when returned.
  void Close();

  struct Pool;

 private:
  Database(std::string type, DsnConfig cfg);
  std::shared_ptr<Pool> pool_;
};

// The "?" placeholders of `query` outside quoted texts, quoted names and comments replaced by
// the arguments, texts through `quote_text`; an error when the counts differ or a value cannot
// be bound. `backslash_escapes`: whether a backslash escapes inside quotes (the server's mode).
std::expected<std::string, Error> BindArgs(
    std::string_view query, std::span<const Value> args, bool backslash_escapes,
    const std::function<std::string(std::string_view)>& quote_text);

}  // namespace db
