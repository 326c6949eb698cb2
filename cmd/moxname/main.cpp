#include <cstdio>

#include "base/runtime.hpp"
#include "internal/app/app.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/manager/manager.hpp"

int main() {
  base::LineBufferStdout();
  config::Init();
  std::printf("%s\n", manager::GetBuildInfo().c_str());
  app::Run();
  return 0;
}
