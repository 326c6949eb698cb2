#include <cstdio>
#include <cstdlib>

#include "base/runtime.hpp"
#include "internal/app/app.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/manager/manager.hpp"

int main() {
  base::LineBufferStdout();
  config::Init();
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  app::Run();
  // The service has stopped: the process ends here with status 0, as it is. The HTTP listener,
  // the watch timers and the runtime's threads may still be running, so static destructors must
  // not run under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
