#include <cstdio>
#include <cstdlib>

#include "app/service.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "manager/manager.hpp"
#include "xlog/xlog.hpp"

int main() {
  base::LineBufferStdout();
  xlog::BatchWriter log_writer;  // stopped last, after everything that logs
  config::Init();
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  const auto cfg = config::Data();
  app::Service service({.runtime = {.loops = cfg->IOThreads, .workers = cfg->Workers}});
  const int status = service.Run();
  service.Stop();
  if (service.LeftWorkBehind()) {
    log_writer.Stop();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
