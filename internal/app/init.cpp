#include <algorithm>
#include <climits>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/name_pool.hpp"

namespace app {

std::shared_ptr<db::Database> MainDB;

namespace {

// The pool counts in int; a larger setting means "as many as int can say".
int PoolCount(std::int64_t n) { return static_cast<int>(std::min<std::int64_t>(n, INT_MAX)); }

// A frozen server fails a statement, or a connect, after this long instead of holding it for
// ever.
constexpr std::int64_t kDefaultIOTimeoutSeconds = 30;
// The driver counts seconds in an unsigned int.
std::int64_t IOTimeout(std::int64_t s) {
  return s > 0 ? std::min<std::int64_t>(s, INT_MAX) : kDefaultIOTimeoutSeconds;
}

}  // namespace

std::expected<db::DatabasePtr, base::Error> connMySQL(const config::DatabaseSection& d) {
  // The fields go in as they are: the data source is the operator's own configuration.
  const std::string dsn = d.User + ":" + d.Pass + "@tcp(" + d.Host + ":" + d.Port + ")/" +
                          d.Dbname + "?charset=" + d.Charset +
                          "&timeout=" + std::to_string(IOTimeout(d.ReadTimeout)) +
                          "s&readTimeout=" + std::to_string(IOTimeout(d.ReadTimeout)) +
                          "s&writeTimeout=" + std::to_string(IOTimeout(d.WriteTimeout)) + "s";
  auto opened = db::Database::Open("mysql", dsn);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  db::DatabasePtr handle = *opened;
  if (d.MaxIdleConnection > 0) {
    handle->SetMaxIdleConns(PoolCount(d.MaxIdleConnection));
    handle->SetConnMaxLifetime(0);
  }
  if (d.MaxConnection > 0) {
    handle->SetMaxOpenConns(PoolCount(d.MaxConnection));
  }
  if (base::Error err = handle->Ping()) {
    return std::unexpected(err);
  }
  return handle;
}

base::Error Init() {
  const auto cfg = config::Data();
  if (cfg->MainDB && !cfg->MainDB->Host.empty()) {
    const config::DatabaseSection& d = *cfg->MainDB;
    auto handle = connMySQL(d);
    if (!handle) {
      return base::Error::Wrap("failed to connection MainDB " + d.Host + ":" + d.Port,
                               handle.error());
    }
    MainDB = *handle;
  }
  // The owner may have installed a pool of its own; otherwise the one the configuration
  // describes, on the handle just made.
  std::shared_ptr<NamePool> pool = InstalledPool();
  if (!pool) {
    pool = NamePool::Create(PoolOptionsFromConfig());
    InstallPool(pool);
  }
  // Nothing to serve without names: the caller ends the process on this error.
  return pool->InitNames();
}

}  // namespace app
