# The libraries gaugebench links, as targets every part of the native build shares
# (gaugebench, the tests, the benchmarks, the artwork tool). A command pays for each shared
# library before main: the loader maps it, runs its initialisers and looks up every symbol
# it imports across all the others. So the large ones, whose code the bench uses only in
# part, are linked from the static archives Debian ships beside them:
#
#   gaugebench::unicorn     the emulator (libunicorn.a): 37,000 symbol relocations as a shared
#                           library, bound at load; its own crc32 renamed and its table of
#                           translated blocks sized to a gauge module (below)
#   gaugebench::capstone    instruction boundaries (libcapstone.a)
#   gaugebench::microhttpd  the HTTP library (libmicrohttpd.a) without its TLS stack: the
#                           server speaks plain HTTP on 127.0.0.1, and the shared library
#                           brings nine more libraries and the TLS library's initialisers
#   gaugebench::cairo       cairo, pixman and fontconfig (libcairo.a, libpixman-1.a,
#                           libfontconfig.a): only the image surfaces and the FreeType fonts
#                           come in, not the X11 and XCB libraries the shared cairo loads
#   gaugebench::deflate, gaugebench::gif
#
# zlib, libpng, FreeType and expat stay shared: the system's copies get its security
# updates (and Debian's package checks reject embedded copies of them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GIF REQUIRED)

# The static archive libNAME.a, found where pkg-config's MODULE says its libraries are (or,
# with no MODULE, in the system's library folder).
function(gaugebench_archive out module name)
    set(dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    if(module)
        execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=libdir ${module}
                        OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    find_file(archive_${name} lib${name}.a HINTS ${dir} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
    if(NOT archive_${name})
        message(FATAL_ERROR "lib${name}.a (the static library of ${module}) is missing: scripts/deps.sh installs it")
    endif()
    set(${out} ${archive_${name}} PARENT_SCOPE)
endfunction()

# A target for pkg-config's MODULE: its include folders and compile flags, linked through LIBS.
function(gaugebench_linked target module)
    pkg_check_modules(linked_${module} REQUIRED ${module})
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${linked_${module}_INCLUDE_DIRS}"
        INTERFACE_COMPILE_OPTIONS "${linked_${module}_CFLAGS_OTHER}"
        INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# The emulator. Its archive defines a crc32 of its own (zlib's, for the guest CRC
# instructions of other architectures) that would stand in for zlib's everywhere in the
# program once it is linked statically; the copy the build links calls it by another name.
gaugebench_archive(unicorn_archive unicorn unicorn)
set(UNICORN_OWN_ARCHIVE ${CMAKE_BINARY_DIR}/linked/libunicorn.a)
add_custom_command(OUTPUT ${UNICORN_OWN_ARCHIVE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/linked
    COMMAND ${CMAKE_OBJCOPY} --redefine-sym crc32=gaugebench_unicorn_crc32 ${unicorn_archive} ${UNICORN_OWN_ARCHIVE}
    DEPENDS ${unicorn_archive}
    COMMENT "Renaming the emulator archive's crc32"
    VERBATIM)
add_custom_target(gaugebench_unicorn_archive DEPENDS ${UNICORN_OWN_ARCHIVE})
# The engine's table of translated blocks starts at the size of a gauge module's code
# (host/cpu/engine_sizes.c), where the engine's own declaration of it is known: unicorn 2.0.1.
set(unicorn_sizes "")
if(linked_unicorn_VERSION VERSION_EQUAL 2.0.1)
    add_library(gaugebench_engine_sizes STATIC ${PROJECT_SOURCE_DIR}/host/cpu/engine_sizes.c)
    set(unicorn_sizes gaugebench_engine_sizes)
else()
    message(STATUS "unicorn ${linked_unicorn_VERSION}: its table of translated blocks keeps its own size")
endif()
gaugebench_linked(gaugebench::unicorn unicorn ${UNICORN_OWN_ARCHIVE} ${unicorn_sizes} Threads::Threads m)
add_dependencies(gaugebench::unicorn gaugebench_unicorn_archive)
if(unicorn_sizes)
    set_property(TARGET gaugebench::unicorn PROPERTY INTERFACE_LINK_OPTIONS LINKER:--wrap=qht_init)
endif()

gaugebench_archive(capstone_archive capstone capstone)
gaugebench_linked(gaugebench::capstone capstone ${capstone_archive})

gaugebench_archive(deflate_archive libdeflate deflate)
gaugebench_linked(gaugebench::deflate libdeflate ${deflate_archive})

gaugebench_archive(gif_archive "" gif)
add_library(gaugebench::gif INTERFACE IMPORTED GLOBAL)
set_target_properties(gaugebench::gif PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${GIF_INCLUDE_DIRS}"
                                                 INTERFACE_LINK_LIBRARIES ${gif_archive})

# cairo as the bench draws with it: image surfaces, PNG, FreeType fonts found by fontconfig.
pkg_check_modules(linked_freetype REQUIRED freetype2)
gaugebench_archive(cairo_archive cairo cairo)
gaugebench_archive(pixman_archive pixman-1 pixman-1)
gaugebench_archive(fontconfig_archive fontconfig fontconfig)
gaugebench_linked(gaugebench::cairo cairo ${cairo_archive} ${pixman_archive} ${fontconfig_archive}
                  expat ${linked_freetype_LINK_LIBRARIES} png16 z Threads::Threads m)

# The HTTP library without TLS: the archive's TLS calls, made only for a daemon started with
# TLS (which the server never asks for), land in http_without_tls.c.
gaugebench_archive(microhttpd_archive libmicrohttpd microhttpd)
add_library(gaugebench_http_without_tls STATIC ${PROJECT_SOURCE_DIR}/host/server/http_without_tls.c)
gaugebench_linked(gaugebench::microhttpd libmicrohttpd ${microhttpd_archive} gaugebench_http_without_tls Threads::Threads)
