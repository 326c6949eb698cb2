/*
 * Forwards RPC calls to the shared name pool and turns each result into a metrics outcome when
 * metrics were given. Errors pass back to the caller unchanged, after they are counted. The
 * receiver built at the end sends reloads through the pool's queue, while the other two methods
 * run directly.
 */
#include "app/handler.hpp"

#include <chrono>

#include "app/metrics.hpp"

namespace app {

namespace {

// An empty error means success; an error matching neither sentinel is counted as kAppNotExist.
Metrics::GetOutcome GetOutcomeOf(const base::Error& err) {
  if (!err) {
    return Metrics::GetOutcome::kHandedOut;
  }
  if (err.Is(ErrNoName)) {
    return Metrics::GetOutcome::kNoName;
  }
  if (err.Is(ErrAppNameEmtpy)) {
    return Metrics::GetOutcome::kAppNameEmpty;
  }
  return Metrics::GetOutcome::kAppNotExist;
}

}  // namespace

base::Error Handle::GetName(const tessel::Context&, const namepb::Data& arg, namepb::Data* reply) {
  NameArg out;
  base::Error err = pool_->GetName({}, NameArg{arg.App, arg.Name}, out);
  if (metrics_) {
    metrics_->GetName(GetOutcomeOf(err));
  }
  if (err) {
    return err;
  }
  // Reached only on success, so a failed call leaves the reply untouched.
  reply->App = std::move(out.App);
  reply->Name = std::move(out.Name);
  return {};
}

base::Error Handle::PutName(const tessel::Context&, const namepb::Data& arg, namepb::Data*) {
  NameArg unused;
  base::Error err = pool_->PutName({}, NameArg{arg.App, arg.Name}, unused);
  if (metrics_) {
    // The failure kind comes from the arguments, not the error: {"game", ""} counts as
    // kParamInvalid, {"nope", "g_001"} as kAppNotExist.
    metrics_->PutName(!err                                  ? Metrics::PutOutcome::kDone
                      : arg.App.empty() || arg.Name.empty() ? Metrics::PutOutcome::kParamInvalid
                                                            : Metrics::PutOutcome::kAppNotExist);
  }
  return err;
}

base::Error Handle::Reload(const tessel::Context&, const namepb::Data& arg, namepb::Data*) {
  NameArg unused;
  // The clock starts once the queued job runs, so the duration leaves out the wait for a turn.
  const auto start = std::chrono::steady_clock::now();
  base::Error err = pool_->Reload({}, NameArg{arg.App, arg.Name}, unused);
  if (metrics_) {
    metrics_->Reloaded(Metrics::Trigger::kRPC, !err, std::chrono::steady_clock::now() - start);
  }
  return err;
}

tessel::Receiver NewHandleReceiver(std::shared_ptr<Handle> handle) {
  // A reload waits for its turn in the pool's reload queue, holding no thread meanwhile.
  auto lane = [pool = handle->pool_](std::move_only_function<void()> job) {
    // The lambda owns its own pool pointer, copied before `handle` is moved below.
    pool->QueueReload(std::move(job));
  };
  return tessel::MakeReceiver(
      std::move(handle), {
                             tessel::MakeMethod("GetName", &Handle::GetName),
                             tessel::MakeMethod("PutName", &Handle::PutName),
                             tessel::MayBlock(tessel::MakeMethod("Reload", &Handle::Reload), lane),
                         });
}

}  // namespace app
