# GaugeKit: builds gauge modules (.gau) in a project of your own.
#
#   project(mygauge LANGUAGES CXX)        # the package enables RC itself
#   find_package(GaugeKit 1 REQUIRED)
#   add_gauge_module(mygauge FILE_NAME mygauge IMAGE_BASE 0x10000000
#       DEF mygauge.def RC mygauge.rc BITMAPS bitmaps/1000.bmp SOURCES mygauge.cpp)
#
# Modules are freestanding unless add_gauge_module() is given RUNTIME ordinary: then they
# build with the compiler's own C and C++ runtime (GaugeModule.cmake says what each gives).
#
# Configure with the kit's cross toolchain (GaugeKit_TOOLCHAIN_FILE):
#   cmake -S . -B build --toolchain <prefix>/share/gaugekit/cmake/i686-w64-mingw32.cmake
# Modules land in GAU_OUTPUT_DIR, the top of the build folder unless set before find_package.
# Sources include "GaugeFrame.h"; resource scripts can include "ModuleVersion.rch".
# gaugebench, installed with the kit, is GaugeKit_GAUGEBENCH.

set(GaugeKit_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_DIR}/i686-w64-mingw32.cmake)
get_filename_component(GaugeKit_GAUGEBENCH ${CMAKE_CURRENT_LIST_DIR}/../../../bin/gaugebench ABSOLUTE)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(GaugeKit_FOUND FALSE)
    string(CONCAT GaugeKit_NOT_FOUND_MESSAGE
        "gauge modules are 32-bit Windows DLLs: configure with the kit's toolchain, "
        "--toolchain ${GaugeKit_TOOLCHAIN_FILE} (a project from `gaugebench new`: cmake --preset default)")
    return()
endif()

if(NOT CMAKE_RC_COMPILER_LOADED)
    enable_language(RC)
endif()
if(NOT GAU_OUTPUT_DIR)
    set(GAU_OUTPUT_DIR ${CMAKE_BINARY_DIR})
endif()
# A gauge module links none of CMake's default Windows libraries: a freestanding module links
# nothing, one built with RUNTIME ordinary what the compiler links by itself (the runtime,
# kernel32, user32, advapi32, shell32), which imports only what the module calls. Name any
# other with target_link_libraries().
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_C_STANDARD_LIBRARIES "")

include(${CMAKE_CURRENT_LIST_DIR}/GaugeModule.cmake)
