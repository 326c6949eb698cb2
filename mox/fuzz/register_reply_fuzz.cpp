// libFuzzer harness: the registration reply reader (the 17-byte head, then the server settings)
// never crashes or reads past the body, whatever the center sends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mox/register.hpp"
#include "moxsdk/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  mox::MsgRegisterServerReply head;
  if (moxsdk::protocol::ToInstance(body, head)) {
    return 0;
  }
  const auto settings = mox::ReadServerSettings(
      body.subspan(moxsdk::protocol::SizeStruct<mox::MsgRegisterServerReply>()));
  std::size_t units = settings.CenterServerPass.size() + settings.DBServerIP.size() +
                      settings.ParentServerIP.size() + settings.ServerCommand.size() +
                      settings.DBServerPass.size() + settings.ParentServerPass.size() +
                      settings.LogServerIP.size();
  if (units * 2 > size) {
    std::abort();
  }
  (void)mox::FromUTF16(settings.CenterServerPass);
  return 0;
}
