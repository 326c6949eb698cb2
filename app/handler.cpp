#include "app/handler.hpp"

namespace app {

base::Error Handle::GetName(const tessel::Context&, const namepb::Data& arg, namepb::Data* reply) {
  NameArg out;
  if (base::Error err = pool_->GetName({}, NameArg{arg.App, arg.Name}, out)) {
    return err;
  }
  reply->App = std::move(out.App);
  reply->Name = std::move(out.Name);
  return {};
}

base::Error Handle::PutName(const tessel::Context&, const namepb::Data& arg, namepb::Data*) {
  NameArg unused;
  return pool_->PutName({}, NameArg{arg.App, arg.Name}, unused);
}

base::Error Handle::Reload(const tessel::Context&, const namepb::Data& arg, namepb::Data*) {
  NameArg unused;
  return pool_->Reload({}, NameArg{arg.App, arg.Name}, unused);
}

tessel::Receiver NewHandleReceiver(std::shared_ptr<Handle> handle) {
  // A reload waits for its turn in the pool's reload queue, holding no thread meanwhile.
  auto lane = [pool = handle->pool_](std::move_only_function<void()> job) {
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
