# What both MinGW-w64 toolchain files share; they set VEK_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first.  The "-posix" compiler variant: its libstdc++
# has std::thread, which the tests use.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${VEK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VEK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and the DLL carry their own run-time support (libgcc,
# libstdc++, winpthread): they import system DLLs only, and Wine needs no
# MinGW DLL beside them.
# The header's time stamp is left 0: two builds of one tree give the same
# bytes.  (The packages' files, stripped by objcopy, carry SOURCE_DATE_EPOCH,
# the commit's time: scripts/package.sh, checked in the packaging stage.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
