# `cmake --install` and the Debian package (cpack -G DEB, scripts/package.sh): gaugebench, the
# built modules, and GaugeKit, the CMake package a gauge project of its own builds with.
#
#   <prefix>/bin/gaugebench
#   <prefix>/share/gaugekit/gau/          lorvic.gau, QVX_ZK8.nozzle.1.gau (the built-in panel),
#                                         each with its debug file (lorvic.gau.debug, ...) and
#                                         its variables file (lorvic.variables.toml, ...)
#   <prefix>/share/gaugekit/cmake/        GaugeKitConfig.cmake, add_gauge_module(), the cross
#                                         toolchain file, linker script and post-link step
#   <prefix>/share/gaugekit/frame/        GaugeFrame.h, GaugeCompiler.h, GaugeKit.h, EntryPoint.cpp
#   <prefix>/share/gaugekit/resources/    ModuleVersion.rch
#   <prefix>/share/doc/gaugekit/          every doc of docs/ (guide.md, ci.md, http-api.md, ...),
#                                         copyright (machine-readable) and changelog.Debian.gz
#   <prefix>/share/man/man1/              gaugebench.1.gz
#   <prefix>/share/lintian/overrides/     gaugekit (what lintian need not say of a package made here)
#   bash completion
#
# GaugeModule.cmake finds frame/ and resources/ beside its own folder, as in the source tree.
include(CMakePackageConfigHelpers)

install(TARGETS gaugebench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${GAU_DIR}/lorvic.gau ${GAU_DIR}/QVX_ZK8.nozzle.1.gau
              ${GAU_DIR}/lorvic.gau.debug ${GAU_DIR}/QVX_ZK8.nozzle.1.gau.debug
              ${GAU_DIR}/lorvic.variables.toml ${GAU_DIR}/QVX_ZK8.nozzle.1.variables.toml
        DESTINATION ${GAUGEKIT_DATA_DIR}/gau)

write_basic_package_version_file(${CMAKE_BINARY_DIR}/GaugeKitConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
            cmake/GaugeKitConfig.cmake
            ${CMAKE_BINARY_DIR}/GaugeKitConfigVersion.cmake
            cmake/GaugeModule.cmake
            cmake/i686-w64-mingw32.cmake
            cmake/gauge-module.ld
            cmake/split-debug-info.cmake
            cmake/CheckBitmaps.cmake
            cmake/ResourceScript.cmake
        DESTINATION ${GAUGEKIT_DATA_DIR}/cmake)
install(PROGRAMS cmake/readonly-resources.sh DESTINATION ${GAUGEKIT_DATA_DIR}/cmake)
install(FILES frame/GaugeFrame.h frame/GaugeCompiler.h frame/GaugeKit.h frame/EntryPoint.cpp
        DESTINATION ${GAUGEKIT_DATA_DIR}/frame)
install(FILES resources/ModuleVersion.rch DESTINATION ${GAUGEKIT_DATA_DIR}/resources)

# Every doc, where Debian keeps a package's documentation, with the package's copyright file
# and its changelog (gzip -n: no name or time in it, so the package is the same on every build).
file(GLOB GAUGEKIT_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${GAUGEKIT_DOCS} cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gaugekit)
set(GAUGEKIT_DEB_RELEASE 1)
set(GAUGEKIT_DEB_VERSION ${PROJECT_VERSION}-${GAUGEKIT_DEB_RELEASE})
set(GAUGEKIT_DEB_CONTACT "Lorvic panel project <maintainers@lorvic.example>" CACHE STRING
    "Maintainer of the Debian package: name <address>")
configure_file(cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
install(CODE "execute_process(COMMAND gzip -9 -n -c \"${CMAKE_BINARY_DIR}/changelog.Debian\"
                              OUTPUT_FILE \"${CMAKE_BINARY_DIR}/changelog.Debian.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gaugekit)
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME gaugekit)
# The man page goes in compressed, as man expects of a package (gzip -n: no name or time in it).
install(CODE "execute_process(COMMAND gzip -9 -n -c \"${PROJECT_SOURCE_DIR}/docs/gaugebench.1\"
                              OUTPUT_FILE \"${CMAKE_BINARY_DIR}/gaugebench.1.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${CMAKE_BINARY_DIR}/gaugebench.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES scripts/gaugebench-completion.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME gaugebench)

# The Debian package: scripts/package.sh builds it into dist/.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gaugekit)
set(CPACK_PACKAGE_VENDOR "Lorvic panel project")
set(CPACK_PACKAGE_CONTACT "${GAUGEKIT_DEB_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bench host and build kit for 32-bit gauge modules")
set(CPACK_PACKAGE_DESCRIPTION "gaugebench loads 32-bit gauge modules (.gau) into an x86 emulator,
draws their gauges, checks every call against the calling contract and serves
a live panel. GaugeKit, the CMake package installed with it, builds modules of
your own (gaugebench new).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# A Debian revision (1.0.0-1): the package's own changelog is changelog.Debian.gz. The file
# keeps the release's name, gaugekit_1.0.0_<arch>.deb, as the guide and CI recipe install it.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GAUGEKIT_DEB_RELEASE})
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE GAUGEKIT_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT GAUGEKIT_DEB_ARCH)
    set(GAUGEKIT_DEB_ARCH amd64)
endif()
set(CPACK_DEBIAN_FILE_NAME gaugekit_${PROJECT_VERSION}_${GAUGEKIT_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # libunicorn2, libcairo2, libfreetype6, libmicrohttpd12, libgif7, ...
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")   # the numbers and labels of `gaugebench dial`
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake (>= 3.25), g++-mingw-w64-i686, binutils-mingw-w64-i686")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
# A package needs only gaugebench and the modules, not the tests and benchmarks of `all`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
