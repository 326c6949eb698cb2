# Writes OUTPUT, the source that holds the build information. Runs on every build; the file is
# rewritten (and the build time taken) only when the branch, commit or toolchain changed, so an
# unchanged tree builds nothing again. A missing git, or a source tree that is not a checkout of
# its own, gives empty texts and never fails the build.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DTOOLCHAIN=... -P build_info.cmake

set(branch "")
set(hash "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE toplevel RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(rc EQUAL 0 AND NOT toplevel STREQUAL "")
    file(REAL_PATH "${toplevel}" toplevel_real)
  else()
    set(toplevel_real "")
  endif()
  if(toplevel_real STREQUAL source_real)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --abbrev-ref HEAD
      OUTPUT_VARIABLE branch RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(branch "")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
      OUTPUT_VARIABLE hash RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(hash "")
    endif()
  endif()
endif()

set(key "// source: ${branch} ${hash} ${TOOLCHAIN}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" old_key LIMIT_COUNT 1)
  if(old_key STREQUAL key)
    return()
  endif()
endif()

string(TIMESTAMP build_time "%Y-%m-%d %H:%M:%S")
file(WRITE "${OUTPUT}" "${key}
#include \"manager/manager.hpp\"

namespace manager {

const char* const BuildTime = R\"mox(${build_time})mox\";
const char* const GitBranch = R\"mox(${branch})mox\";
const char* const GitCommitHash = R\"mox(${hash})mox\";
const char* const ToolchainVersion = R\"mox(${TOOLCHAIN})mox\";

}  // namespace manager
")
