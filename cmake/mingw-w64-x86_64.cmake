# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which
# has std::thread), linking everything statically so that the programs need no DLLs but the
# system's.
#
# Against the Universal C Runtime, which CPython and every program built by current tools use, not
# Debian's default msvcrt.dll: an extension must share its interpreter's C runtime, whose
# descriptors are that runtime's own (an msvcrt build maps the descriptors Python hands it to the
# wrong handles). The compiler's own specs are rewritten to link the UCRT's import library, and the
# headers are told which runtime they declare. The runtime objects that Debian built for msvcrt
# call _setjmp, which the UCRT names __intrinsic_setjmp.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVIK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVIK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVIK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVIK_MINGW}-windres)

# TALVIK_WINDOWS_CRT=msvcrt builds against Debian's default runtime instead. The C++ suite does:
# Debian's libstdc++ was built against msvcrt's headers, and the suite's std::filesystem needs the
# parts of it that take a C runtime's conversion state (codecvt), whose UCRT forms it lacks. The
# extensions use none of them.
set(TALVIK_WINDOWS_CRT ucrt CACHE STRING "The C runtime to build against: ucrt (as CPython) or msvcrt")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVIK_WINDOWS_CRT)
if(TALVIK_WINDOWS_CRT STREQUAL "ucrt")
  set(TALVIK_UCRT_SPECS ${CMAKE_BINARY_DIR}/ucrt.specs)
  if(NOT EXISTS ${TALVIK_UCRT_SPECS})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpspecs OUTPUT_VARIABLE TALVIK_SPECS
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "-lmsvcrt" "-lucrt" TALVIK_SPECS "${TALVIK_SPECS}")
    file(WRITE ${TALVIK_UCRT_SPECS} "${TALVIK_SPECS}")
  endif()
  set(TALVIK_UCRT_FLAGS "-specs=${TALVIK_UCRT_SPECS} -D_UCRT -D__MSVCRT_VERSION__=0xE00")
  set(CMAKE_C_FLAGS_INIT ${TALVIK_UCRT_FLAGS})
  set(CMAKE_CXX_FLAGS_INIT ${TALVIK_UCRT_FLAGS})
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -Wl,--defsym,_setjmp=__intrinsic_setjmp")
  endforeach()
elseif(TALVIK_WINDOWS_CRT STREQUAL "msvcrt")
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT -static)
  endforeach()
else()
  message(FATAL_ERROR "TALVIK_WINDOWS_CRT is ucrt or msvcrt, not '${TALVIK_WINDOWS_CRT}'")
endif()

# Libraries and headers of the target only; the build's own tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVIK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
