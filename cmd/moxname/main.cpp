#include <cstdio>

#include "base/runtime.hpp"
#include "internal/app/service.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/manager/manager.hpp"

int main() {
  base::LineBufferStdout();
  config::Init();
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  app::Service service;
  const int status = service.Run();
  service.Stop();
  return status;
}
