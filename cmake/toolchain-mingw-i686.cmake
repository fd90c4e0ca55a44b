# Cross build for 32-bit Windows with MinGW-w64 (the product: vek_ctrlDLL.dll).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VEK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# CTest runs the programs through Wine's 32-bit loader, an i386 Linux program
# that runs here under qemu-i386 (registered with binfmt_misc by
# scripts/setup-wine.sh).
find_program(VEK_WINE32 NAMES wine PATHS /usr/lib/wine /usr/lib/i386-linux-gnu/wine
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(VEK_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEK_WINE32})
endif()
