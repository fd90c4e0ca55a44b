# Cross build for 64-bit Windows with MinGW-w64: the same sources as the 32-bit
# DLL, built for the machine's own word size so that the whole test suite can
# run under Wine.  The "-posix" compiler variant: its libstdc++ has std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(VEK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${VEK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VEK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static run-time support: Wine then needs no MinGW DLL beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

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
