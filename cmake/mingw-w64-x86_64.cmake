# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# has std::thread), linking everything statically so that the programs need no DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVIK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVIK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVIK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVIK_MINGW}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Libraries and headers of the target only; the build's own tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVIK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
