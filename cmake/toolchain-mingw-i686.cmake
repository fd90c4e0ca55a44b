# Cross build for 32-bit Windows with MinGW-w64 (the product: vek_ctrlDLL.dll).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VEK_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# 32-bit code cannot run on the build machines (64-bit Wine only): no emulator.
