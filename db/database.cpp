/*
 * Runs MySQL statements over a shared pool of connections. A statement goes through Run, which
 * takes a connection from Acquire, lets a callback bind the arguments, send the text and read
 * every result, and hands the connection back through Release. Pool state is guarded by one mutex,
 * which is not held while connecting, closing or talking to the server. Callers at the open limit
 * queue as Waiters, and whoever frees a connection or a slot passes it to the first in line. The
 * callback's Attempt decides whether the connection is dropped and whether the statement runs
 * again.
 */
#include "db/database.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

const Error ErrDBClosed("sql: database is closed", base::ErrorKind::kClosed);

// Statements on a connection found dead before anything reached the server are tried again on
// a fresh connection, at most this many times.
constexpr int kMaxBadConnRetries = 2;

// Sole owner of one driver handle. Copying is deleted because two copies would both call
// mysql_close on the same handle; the destructor also frees a handle whose connect failed.
struct Conn {
  MYSQL* m = nullptr;
  Clock::time_point created = Clock::now();

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (m != nullptr) mysql_close(m);
  }
};

// The driver's error in its usual form: server errors carry the number and state.
Error DriverError(MYSQL* m) {
  // Client-side codes give the bare message. Any other code is the server's, for example "Error
  // 1045 (28000): Access denied ...".
  unsigned int code = mysql_errno(m);
  if ((code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
      (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR)) {
    return Error(mysql_error(m));
  }
  return Error(fmt::format("Error {} ({}): {}", code, mysql_sqlstate(m), mysql_error(m)));
}

// A connection that must not be used again after this error.
bool ConnIsDead(unsigned int code) {
  // Ordinary server errors, such as 1064 for bad syntax, are not listed, so the connection goes
  // back to the pool after them.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN;
}

// An idle connection has nothing to read: readable data, an end of stream or an error on its
// socket means the server closed it (KILL, wait_timeout, restart) while it sat in the pool.
bool Alive(MYSQL* m) {
  my_socket fd = mysql_get_socket(m);
  if (fd < 0) return false;
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN | POLLRDHUP;
  // A time-out of 0 makes poll return at once, which matters because Acquire calls this with the
  // pool locked. Hang-ups and socket errors are reported even though events does not ask for them,
  // and a failed poll (-1) counts as not alive too.
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// Escapes and quotes a text for this connection. The buffer has room for the opening quote, two
// bytes for each input byte, the NUL the driver writes and the closing quote. For "it's" that is 4
// * 2 + 3 = 11 bytes; the driver returns 5, resize(6) cuts the NUL off, and the closing quote
// makes 7.
std::string QuoteText(MYSQL* m, std::string_view s) {
  std::string out(s.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n =
      mysql_real_escape_string(m, out.data() + 1, s.data(), static_cast<unsigned long>(s.size()));
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

// Reads the status flags the driver keeps for the connection. If they cannot be read, the server's
// default mode is assumed, in which a backslash escapes.
bool BackslashEscapes(MYSQL* m) {
  unsigned int status = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return true;
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
}

// Turns one argument into an SQL literal. Only texts go through quote_text; numbers are written
// bare.
std::expected<std::string, Error> RenderArg(
    const Value& v, const std::function<std::string(std::string_view)>& quote_text) {
  return std::visit(
      [&](const auto& x) -> std::expected<std::string, Error> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "1" : "0";
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          double d = static_cast<double>(x);
          // SQL has no literal for infinity or NaN, so they are refused here instead of being sent
          // as a bare word.
          if (!std::isfinite(d)) {
            return std::unexpected(Error(fmt::format("sql: unsupported value {}", d)));
          }
          char buf[64];
          // Writes the shortest text that reads back as the same double, independent of the
          // locale. That takes at most 24 characters, so the buffer cannot be too small and ec
          // needs no check.
          auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
          return std::string(buf, ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quote_text(x);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          if (x.absent()) return "NULL";
          // The digits go in unquoted, so values beyond 64 bits reach the server as exact numbers.
          return x.Digits();
        } else {
          return std::unexpected(Error("sql: unsupported argument type db.IncVal"));
        }
      },
      v);
}

}  // namespace

std::expected<std::string, Error> BindArgs(
    std::string_view query, std::span<const Value> args, bool backslash_escapes,
    const std::function<std::string(std::string_view)>& quote_text) {
  // Without arguments the text is returned unscanned: a "?" in it stays and is not counted.
  if (args.empty()) return std::string(query);
  std::string out;
  out.reserve(query.size() + args.size() * 8);
  std::size_t next = 0;
  std::size_t placeholders = 0;
  std::size_t i = 0;
  const std::size_t n = query.size();
  // Copies the query from i up to end unchanged and moves i there, so a "?" in a skipped stretch
  // is never seen as a placeholder.
  auto copy_until = [&](std::size_t end) {
    out.append(query.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = query[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < n) {
        // Backslashes have no special meaning inside backquoted names, whatever the mode.
        if (query[j] == '\\' && backslash_escapes && c != '`') {
          j += 2;
          continue;
        }
        if (query[j] == c) break;  // a doubled quote closes and reopens
        ++j;
      }
      // j can pass the end when a quote is never closed or a backslash is the last byte, so the
      // end is clamped to n.
      copy_until(std::min(j + 1, n));
    } else if (c == '#' || (c == '-' && i + 1 < n && query[i + 1] == '-' &&
                            (i + 2 >= n || static_cast<unsigned char>(query[i + 2]) <= ' '))) {
      // "--" opens a comment only before a blank, a control character or the end of the text. In
      // "5--?" it is two minus signs, and the "?" is still bound.
      std::size_t j = query.find('\n', i);
      copy_until(j == std::string_view::npos ? n : j + 1);
    } else if (c == '/' && i + 1 < n && query[i + 1] == '*') {
      std::size_t j = query.find("*/", i + 2);
      copy_until(j == std::string_view::npos ? n : j + 2);
    } else if (c == '?') {
      // Placeholders beyond the last argument are still counted, so the error can name the full
      // number: "?, ?" with one argument gives "expected 2 arguments, got 1". A rendered value
      // goes straight to out and is not scanned again, so a "?" inside an argument stays data.
      ++placeholders;
      if (next < args.size()) {
        auto r = RenderArg(args[next++], quote_text);
        if (!r) return std::unexpected(r.error());
        out += *r;
      }
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (placeholders != args.size()) {
    return std::unexpected(
        Error(fmt::format("sql: expected {} arguments, got {}", placeholders, args.size())));
  }
  return out;
}

// The state behind a Database handle. Everything but cfg, which is const, is read and changed with
// mu held.
struct Database::Pool {
  explicit Pool(DsnConfig c) : cfg(std::move(c)) {}

  struct Waiter {
    std::condition_variable cv;
    bool done = false;
    bool slot = false;  // may open a connection of its own; counted in num_open already
    std::unique_ptr<Conn> conn;
  };

  const DsnConfig cfg;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently returned last
  // First come, first served. The pointers lead to Waiters on the stacks of blocked callers; an
  // entry must leave the queue under the same lock that sets done, because the Waiter is gone soon
  // after its caller wakes.
  std::deque<Waiter*> waiters;
  // Counts idle connections, those in use, those being opened or handed over, and slots granted to
  // waiters. Whoever gives one up must lower it, or the pool loses capacity for good.
  int num_open = 0;
  int in_use = 0;
  int max_open = 0;
  int max_idle = 2;
  std::chrono::nanoseconds max_lifetime{0};
  bool closed = false;
  std::int64_t wait_count = 0;
  std::int64_t max_idle_closed = 0;
  std::int64_t max_lifetime_closed = 0;
  std::int64_t bad_conn_closed = 0;

  // Age counts from when the connection was set up, not from its last use; reaching the limit
  // exactly counts as expired.
  bool Expired(const Conn& c) const {
    return max_lifetime.count() > 0 && Clock::now() - c.created >= max_lifetime;
  }

  // Hands freed slots to waiters. Caller holds mu.
  void GrantSlotsLocked() {
    while (!waiters.empty() && (max_open <= 0 || num_open < max_open)) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      // The slot is counted here and not by the waiter once it wakes, so no other caller can take
      // it in between. With max_open 3, num_open 2 and two waiters, the first gets the slot and
      // the second keeps waiting.
      ++num_open;
      w->slot = true;
      w->done = true;
      w->cv.notify_one();
    }
  }

  // Drops idle connections beyond max_idle or past their lifetime. Caller holds mu; the
  // connections close when `out` goes away, after the lock is released.
  void TrimIdleLocked(std::vector<std::unique_ptr<Conn>>& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (Expired(**it)) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
        --num_open;
        ++max_lifetime_closed;
      } else {
        ++it;
      }
    }
    // The front holds the connections returned longest ago. With 4 idle and max_idle 2, the first
    // two go.
    while (static_cast<int>(idle.size()) > max_idle) {
      out.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
      --num_open;
      ++max_idle_closed;
    }
    // Needed even when nothing was dropped: a raised max_open also makes room for waiters.
    GrantSlotsLocked();
  }

  // A driver handle with the data source's options set, not connected yet.
  std::expected<std::unique_ptr<Conn>, Error> Prepare() const {
    auto c = std::make_unique<Conn>();
    c->m = mysql_init(nullptr);
    if (c->m == nullptr) return std::unexpected(Error("mysql_init: out of memory"));
    // The driver counts whole seconds, and 0 is no time-out at all: a part of a second is
    // rounded up.
    auto seconds = [](std::chrono::milliseconds ms) {
      // 1 ms gives 1 s, 1500 ms gives 2 s and 2000 ms stays 2 s.
      return static_cast<unsigned int>((ms.count() + 999) / 1000);
    };
    if (cfg.timeout.count() > 0) {
      unsigned int s = seconds(cfg.timeout);
      mysql_options(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (cfg.read_timeout.count() > 0) {
      unsigned int s = seconds(cfg.read_timeout);
      mysql_options(c->m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (cfg.write_timeout.count() > 0) {
      unsigned int s = seconds(cfg.write_timeout);
      mysql_options(c->m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    return c;
  }

  // Opens a connection and applies the session settings; must be called without mu, as it blocks
  // on the network. On any failure the handle is freed with c.
  std::expected<std::unique_ptr<Conn>, Error> Connect() const {
    auto prepared = Prepare();
    if (!prepared) return std::unexpected(prepared.error());
    std::unique_ptr<Conn> c = std::move(*prepared);
    // A silent reconnect by the driver would lose the session settings made below.
    my_bool off = 0;
    mysql_options(c->m, MYSQL_OPT_RECONNECT, &off);
    unsigned int no_local_files = 0;
    mysql_options(c->m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    mysql_options(c->m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
    const char* host = nullptr;
    const char* socket = nullptr;
    unsigned int port = 0;
    // The protocol is set explicitly because the client library otherwise takes the host
    // "localhost" to mean the unix socket, even when TCP is configured.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    if (cfg.net == "unix") {
      protocol = MYSQL_PROTOCOL_SOCKET;
      socket = cfg.socket.c_str();
      host = "localhost";
    } else {
      host = cfg.host.c_str();
      port = cfg.port;
    }
    mysql_options(c->m, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(c->m, host, cfg.user.c_str(), cfg.password.c_str(),
                           cfg.dbname.empty() ? nullptr : cfg.dbname.c_str(), port, socket,
                           0) == nullptr) {
      return std::unexpected(DriverError(c->m));
    }
    std::string setup;
    if (!cfg.collation.empty()) {
      // Names the same character set as the connect option, so the driver's escaping and the
      // server keep agreeing on it.
      setup = "SET NAMES " + cfg.charset + " COLLATE " + cfg.collation;
      if (mysql_real_query(c->m, setup.data(), setup.size()) != 0) {
        return std::unexpected(DriverError(c->m));
      }
    }
    for (const auto& [name, value] : cfg.system_vars) {
      // The value is put in as written, so a text value has to bring its own quotes.
      setup = "SET SESSION " + name + "=" + value;
      if (mysql_real_query(c->m, setup.data(), setup.size()) != 0) {
        return std::unexpected(DriverError(c->m));
      }
    }
    c->created = Clock::now();
    return c;
  }

  // A connection for one statement: an idle one that is still alive, else a new one, else (at
  // the max open) the next one returned. `fresh`: skip the idle ones.
  std::expected<std::unique_ptr<Conn>, Error> Acquire(bool fresh) {
    // Declared before the lock so that it is destroyed after it: closing talks to the server and
    // must not hold up other callers.
    std::vector<std::unique_ptr<Conn>> to_close;
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) return std::unexpected(ErrDBClosed);
      while (!fresh && !idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        if (Expired(*c)) {
          ++max_lifetime_closed;
        } else if (!Alive(c->m)) {
          ++bad_conn_closed;
        } else {
          ++in_use;
          return c;
        }
        --num_open;
        to_close.push_back(std::move(c));
      }
      bool may_open = false;
      if (max_open <= 0 || num_open < max_open) {
        // Reserved before the lock is dropped for connecting, so that callers arriving meanwhile
        // cannot exceed max_open.
        ++num_open;
        may_open = true;
      } else {
        Waiter w;
        waiters.push_back(&w);
        ++wait_count;
        // Gives up mu while waiting. The done flag guards against spurious wake-ups.
        w.cv.wait(lk, [&] { return w.done; });
        if (w.conn) {
          if (Expired(*w.conn)) {
            ++max_lifetime_closed;
            --num_open;
            to_close.push_back(std::move(w.conn));
            // The place just given up may go to the next waiter; this caller then starts over and
            // may queue again.
            GrantSlotsLocked();
            continue;
          }
          ++in_use;
          return std::move(w.conn);
        }
        // Close wakes waiters with neither a connection nor a slot; the next round returns
        // ErrDBClosed.
        if (!w.slot) continue;  // closed while waiting
        may_open = true;
      }
      if (may_open) {
        ++in_use;
        lk.unlock();
        to_close.clear();
        auto c = Connect();
        if (c) return c;
        // A failed connect gives its reservation back and passes it on, or waiters could sleep on
        // while a slot is free.
        lk.lock();
        --in_use;
        --num_open;
        GrantSlotsLocked();
        return std::unexpected(c.error());
      }
    }
  }

  // Takes back a connection from Acquire; mu must not be held. A dead or expired one, or any after
  // Close, is closed; otherwise the first waiter gets it, then the idle list if there is room.
  // to_close is declared before the lock, so the closing happens after unlocking.
  void Release(std::unique_ptr<Conn> c, bool dead) {
    std::unique_ptr<Conn> to_close;
    std::lock_guard lk(mu);
    --in_use;
    if (dead || closed || Expired(*c)) {
      if (dead) {
        ++bad_conn_closed;
      } else if (!closed) {
        ++max_lifetime_closed;
      }
      --num_open;
      to_close = std::move(c);
      GrantSlotsLocked();
      return;
    }
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      // Handed over directly, so num_open stays as it is and a newly arriving caller cannot snatch
      // it from the idle list. The waiter raises in_use itself when it wakes.
      w->conn = std::move(c);
      w->done = true;
      w->cv.notify_one();
      return;
    }
    if (static_cast<int>(idle.size()) < max_idle) {
      idle.push_back(std::move(c));
      return;
    }
    // No slot needs granting here, since the queue was just found empty.
    ++max_idle_closed;
    --num_open;
    to_close = std::move(c);
  }

  // Runs `op` on a pooled connection. `op` reports whether the connection died and whether
  // nothing reached the server, so the statement may run again on a fresh connection.
  struct Attempt {
    Error err;
    bool dead = false;
    bool retry = false;
  };
  // Makes up to three attempts. Those after the first skip the idle list, because a server restart
  // kills the other idle connections as well. A failure to get a connection is returned at once.
  // As op may run more than once, it must not build on what an earlier attempt left.
  template <class Op>
  Error Run(Op&& op) {
    Error last;
    for (int attempt = 0; attempt <= kMaxBadConnRetries; ++attempt) {
      auto c = Acquire(attempt > 0);
      if (!c) return c.error();
      Attempt a = op((*c)->m);
      Release(std::move(*c), a.dead);
      if (!a.retry) return a.err;
      last = a.err;
    }
    return last;
  }
};

namespace {

// The outcome of a failed call on `m`: dead connections are dropped; "server has gone away"
// is raised before a statement reaches the server, so only it is tried again.
Database::Pool::Attempt Failed(MYSQL* m) {
  unsigned int code = mysql_errno(m);
  return {DriverError(m), ConnIsDead(code), code == CR_SERVER_GONE_ERROR};
}

// The same once the statement has reached the server: it may have run, so it is not sent again.
Database::Pool::Attempt FailedAfterSend(MYSQL* m) {
  Database::Pool::Attempt a = Failed(m);
  a.retry = false;
  return a;
}

// Reads and drops the results that follow the first (a procedure call), so the connection is
// in step for the next statement.
Database::Pool::Attempt DrainMoreResults(MYSQL* m) {
  while (mysql_more_results(m)) {
    // 0 means another result is ready, -1 that there are none left, and above 0 an error.
    if (mysql_next_result(m) > 0) return FailedAfterSend(m);
    MYSQL_RES* res = mysql_store_result(m);
    if (res != nullptr) {
      // No result and no columns is a plain status, such as the one ending a procedure call. No
      // result despite columns is a failed read.
      mysql_free_result(res);
    } else if (mysql_field_count(m) != 0) {
      return FailedAfterSend(m);
    }
  }
  return {};
}

// Shared by all handles: the driver's global set-up is not thread-safe and has to run before its
// other functions.
std::once_flag library_once;

}  // namespace

Database::Database(std::string type, DsnConfig cfg)
    : Type(std::move(type)), pool_(std::make_shared<Pool>(std::move(cfg))) {}

Database::~Database() { Close(); }

std::expected<DatabasePtr, Error> Database::Open(std::string_view driver, std::string_view dsn) {
  if (driver != "mysql") {
    return std::unexpected(Error(fmt::format("sql: unknown driver \"{}\"", driver)));
  }
  auto cfg = ParseDsn(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  // The constructor is private, so std::make_shared cannot be used here.
  return DatabasePtr(new Database(std::string(driver), std::move(*cfg)));
}

void Database::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> to_close;
  std::lock_guard lk(pool_->mu);
  pool_->max_idle = n < 0 ? 0 : n;
  // With max_open 3, asking for 5 idle gives 3.
  if (pool_->max_open > 0 && pool_->max_idle > pool_->max_open) {
    pool_->max_idle = pool_->max_open;
  }
  pool_->TrimIdleLocked(to_close);
}

void Database::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> to_close;
  std::lock_guard lk(pool_->mu);
  pool_->max_open = n < 0 ? 0 : n;
  // max_idle is lowered for good: raising max_open again later does not restore it.
  if (pool_->max_open > 0 && pool_->max_idle > pool_->max_open) {
    pool_->max_idle = pool_->max_open;
  }
  pool_->TrimIdleLocked(to_close);
}

void Database::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Conn>> to_close;
  std::lock_guard lk(pool_->mu);
  // Also applies to connections already open. No timer closes them: age is checked when one is
  // taken, handed over or returned, and idle ones are swept when a limit is set.
  pool_->max_lifetime = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
  pool_->TrimIdleLocked(to_close);
}

Error Database::Ping() {
  return pool_->Run([](MYSQL* m) -> Pool::Attempt {
    if (mysql_ping(m) != 0) return Failed(m);
    return {};
  });
}

std::expected<ExecResult, Error> Database::Exec(std::string_view query,
                                                std::span<const Value> args) {
  ExecResult result;
  Error err = pool_->Run([&](MYSQL* m) -> Pool::Attempt {
    // Bound anew in each attempt, since quoting depends on the character set and mode of the
    // connection in hand.
    auto text = BindArgs(query, args, BackslashEscapes(m),
                         [m](std::string_view s) { return QuoteText(m, s); });
    // Neither dead nor retry is set: nothing was sent, so the connection goes back to the pool and
    // the error to the caller.
    if (!text) return {text.error()};
    if (mysql_real_query(m, text->data(), text->size()) != 0) return Failed(m);
    if (mysql_field_count(m) != 0) {
      // A statement with rows: read and drop them so the connection stays usable.
      MYSQL_RES* res = mysql_store_result(m);
      if (res == nullptr) return FailedAfterSend(m);
      mysql_free_result(res);
    }
    // Must be read before DrainMoreResults, as each further result overwrites both numbers.
    result.RowsAffected = static_cast<std::int64_t>(mysql_affected_rows(m));
    result.LastInsertId = static_cast<std::int64_t>(mysql_insert_id(m));
    return DrainMoreResults(m);
  });
  if (err) return std::unexpected(err);
  return result;
}

std::expected<Results, Error> Database::Select(std::string_view query,
                                               std::span<const Value> args) {
  Results rows;
  Error err = pool_->Run([&](MYSQL* m) -> Pool::Attempt {
    rows.clear();
    auto text = BindArgs(query, args, BackslashEscapes(m),
                         [m](std::string_view s) { return QuoteText(m, s); });
    if (!text) return {text.error()};
    if (mysql_real_query(m, text->data(), text->size()) != 0) return Failed(m);
    // The whole result is read before the connection goes back: a read that fails half-way
    // is an error, never a short result.
    MYSQL_RES* res = mysql_store_result(m);
    if (res == nullptr) {
      // A statement without rows succeeds with empty Results.
      if (mysql_field_count(m) == 0) return DrainMoreResults(m);
      return FailedAfterSend(m);
    }
    unsigned int n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> names;
    names.reserve(n);
    for (unsigned int i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
    rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // Values may contain NUL bytes, so the lengths are needed. They hold for the current row
      // only and are fetched again for each.
      unsigned long* len = mysql_fetch_lengths(res);
      OneRow r;
      r.columns.reserve(n);
      for (unsigned int i = 0; i < n; ++i) {
        std::string v = row[i] == nullptr ? std::string() : std::string(row[i], len[i]);
        r.columns.insert_or_assign(names[i], std::move(v));
      }
      rows.push_back(std::move(r));
    }
    mysql_free_result(res);
    // Only the first result's rows are returned; later ones are read and dropped.
    return DrainMoreResults(m);
  });
  if (err) return std::unexpected(err);
  return rows;
}

// Sets up an unconnected handle just as Connect does and reads the values back, so the rounding to
// whole seconds shows. The handle is freed on return.
std::expected<DriverTimeouts, Error> Database::Timeouts() const {
  auto prepared = pool_->Prepare();
  if (!prepared) return std::unexpected(prepared.error());
  DriverTimeouts t;
  MYSQL* m = (*prepared)->m;
  if (mysql_get_option(m, MYSQL_OPT_CONNECT_TIMEOUT, &t.connect) != 0 ||
      mysql_get_option(m, MYSQL_OPT_READ_TIMEOUT, &t.read) != 0 ||
      mysql_get_option(m, MYSQL_OPT_WRITE_TIMEOUT, &t.write) != 0) {
    return std::unexpected(Error("the driver does not tell its time-outs"));
  }
  return t;
}

DBStats Database::Stats() const {
  // One lock for all fields makes them a consistent snapshot. InUse plus Idle can be less than
  // OpenConnections while a connection or slot is on its way to a waiter.
  std::lock_guard lk(pool_->mu);
  DBStats s;
  s.MaxOpenConnections = pool_->max_open;
  s.OpenConnections = pool_->num_open;
  s.InUse = pool_->in_use;
  s.Idle = static_cast<int>(pool_->idle.size());
  s.WaitCount = pool_->wait_count;
  s.MaxIdleClosed = pool_->max_idle_closed;
  s.MaxLifetimeClosed = pool_->max_lifetime_closed;
  s.BadConnClosed = pool_->bad_conn_closed;
  return s;
}

// Connections in use stay counted in num_open until Release sees closed and drops them. Calling it
// again is harmless, which matters because the destructor calls it too.
void Database::Close() {
  std::vector<std::unique_ptr<Conn>> to_close;
  std::lock_guard lk(pool_->mu);
  pool_->closed = true;
  pool_->num_open -= static_cast<int>(pool_->idle.size());
  to_close = std::move(pool_->idle);
  pool_->idle.clear();
  for (Pool::Waiter* w : pool_->waiters) {
    w->done = true;
    w->cv.notify_one();
  }
  pool_->waiters.clear();
}

}  // namespace db
