# Cross build for 64-bit Windows with MinGW-w64: the same sources as the 32-bit
# DLL, built for the machine's own word size so that the whole test suite can
# run under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VEK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# CTest (and add_custom_command with a target as command) run the programs
# through Wine.  Debian installs the 64-bit loader as /usr/lib/wine/wine64 and
# puts "wine64" on PATH only in some versions.
find_program(VEK_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT VEK_WINE64)
  find_program(VEK_WINE64 NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(VEK_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEK_WINE64})
endif()
