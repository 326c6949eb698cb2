/*
 * Calls config::Init before config::Data supplies the loop and worker counts, then returns what
 * Run gave, once Stop is done.
 */
#include <cstdio>

#include "base/runtime.hpp"
#include "internal/app/service.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/manager/manager.hpp"

int main() {
  base::LineBufferStdout();
  config::Init();
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  const auto cfg = config::Data();
  app::Service service({.runtime = {.loops = cfg->IOThreads, .workers = cfg->Workers}});
  const int status = service.Run();
  service.Stop();
  return status;
}
