# Cross build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix, whose
# posix thread model gives std::thread). CMAKE_CROSSCOMPILING_EMULATOR runs the tests through
# Wine. The test programs of preset windows-tests are linked statically (that preset's linker
# flags); the agent of preset windows links the DLLs of the Windows prefix (TOVI_WINDOWS_PREFIX,
# made by scripts/windows-deps.sh), found through its pkg-config files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(TOVI_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVI_WINE})
