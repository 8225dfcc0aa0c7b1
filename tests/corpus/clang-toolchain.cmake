# Cross toolchain of the corpus's clang build: Debian's clang and lld for 32-bit Windows, with
# mingw-w64's headers, import libraries and runtime, and GCC's libgcc and libstdc++. clang
# finds neither libstdc++'s headers nor GCC's libraries in Debian's folder of them (named
# 12-win32, not a version), so both are given: -isystem and -L.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   i686-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)

execute_process(COMMAND i686-w64-mingw32-gcc -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_lib_dir "${libgcc}" DIRECTORY)
set(CORPUS_CLANG_LINK_OPTIONS -fuse-ld=lld -L${gcc_lib_dir})
set(CMAKE_CXX_FLAGS_INIT "-isystem ${gcc_lib_dir}/include/c++ -isystem ${gcc_lib_dir}/include/c++/i686-w64-mingw32")
string(JOIN " " link_flags ${CORPUS_CLANG_LINK_OPTIONS})
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
