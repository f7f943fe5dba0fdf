# Cross-compiles with zig's clang and libc++ for TALVIK_ZIG_TARGET (x86_64-macos, aarch64-macos,
# x86_64-linux-gnu, ...). TALVIK_ZIG_BIN holds the programs that run zig for that target: c++, cc,
# ar and ranlib (scripts/test-macos.sh writes them).
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${TALVIK_ZIG_TARGET}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVIK_ZIG_TARGET TALVIK_ZIG_BIN)
if(TALVIK_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()

set(CMAKE_C_COMPILER ${TALVIK_ZIG_BIN}/cc)
set(CMAKE_CXX_COMPILER ${TALVIK_ZIG_BIN}/c++)
set(CMAKE_AR ${TALVIK_ZIG_BIN}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TALVIK_ZIG_BIN}/ranlib CACHE FILEPATH "")

# Headers and libraries of the target only (zig brings its C library); tools from the host.
set(CMAKE_FIND_ROOT_PATH ${TALVIK_ZIG_BIN}/..)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
