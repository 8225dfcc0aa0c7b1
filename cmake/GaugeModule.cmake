# Gauge modules: 32-bit DLLs that the host panel loads, with two data exports named by a
# .def file, records linked by relocated 32-bit addresses, bitmaps and a version resource
# from a windres script.
#
#   add_gauge_module(<target>
#       FILE_NAME   <name without .gau>       e.g. lorvic
#       IMAGE_BASE  <preferred base address>
#       DEF         <exports .def file>
#       RC          <resource script; it includes ModuleVersion.rch for the version resource>
#       COMPANY     <who makes the module>                  version resource: CompanyName
#       COPYRIGHT   <the copyright line>                    LegalCopyright
#       DESCRIPTION <what the module holds>                 FileDescription
#       PRODUCT     <product name>                          ProductName
#       VERSION     <major.minor.patch[.build]>             file and product version
#       BITMAPS     <optional: the bitmaps the script names, so edits to them rebuild it;
#                    without it they are read from the script's BITMAP statements, each found
#                    beside the script or in the kit's resources/bitmaps; a bitmap made by
#                    the build (a dial drawn from its description) must be listed. The list
#                    must be the script's, and each bitmap one the host draws
#                    (CheckBitmaps.cmake), before the module builds>
#       RUNTIME     <freestanding (the default) or ordinary>
#       SHARED_RUNTIME                        ordinary only: libgcc and libstdc++ as DLLs
#       SOURCES     <sources>)
#
# RUNTIME freestanding: no C runtime and no imports at all. The sources compile with
# -ffreestanding and without exceptions or RTTI, the module links with -nostdlib and the
# kit's linker script (gauge-module.ld), and the entry point is the kit's own DllMain
# (EntryPoint.cpp). Such a module runs no constructors, destructors or TLS callbacks: the
# link fails when an object brings one (a global object whose constructor does work, an
# __attribute__((constructor)) function), rather than dropping it in silence.
#
# RUNTIME ordinary: the compiler's own C and C++ runtime, as any DLL is built: the
# runtime's startup runs the constructors and TLS callbacks, then the module's DllMain (the
# runtime's default one, which accepts every notification, unless a source defines its
# own); exceptions, RTTI, std::string and the C library are there. The module imports what
# its code and the runtime call (KERNEL32.dll, msvcrt.dll, ...). libgcc and libstdc++ are
# linked in (-static-libgcc -static-libstdc++), so the module needs no DLL of the
# compiler's; with SHARED_RUNTIME it imports libgcc_s_dw2-1.dll and libstdc++-6.dll instead,
# and the build copies both beside the module, where gaugebench finds them. C sources are
# welcome (enable C in the project); a module of C sources alone links with the C compiler.
#
# Every version field is the caller's own: nothing is filled in on a module's behalf.
# They reach windres as defines (MODULE_COMPANY, ...); each string value is stored with a
# terminating NUL and may hold neither a quote nor a backslash.
#
# The module lands in ${GAU_OUTPUT_DIR}/<FILE_NAME>.gau. Builds are reproducible: the
# image base is fixed and no timestamp is written. Its resources are read-only.
#
# Debug information: with GAUGE_DEBUG_INFO on (the default) sources compile with -g, the
# module itself is linked without it (byte for byte what a build without -g makes), and the
# same objects are linked a second time, keeping their DWARF, into <FILE_NAME>.gau.debug
# beside the module: line tables, functions and an identifier (the SHA-256 of the module's
# bytes, then a checksum of the debug file's own bytes) by which gaugebench finds and checks it. gauge_module_debug_file() gives a DLL
# built otherwise (the host's test fixtures) the same debug file.

set(GAUGE_MODULE_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gauge-module.ld)
set(GAUGE_MODULE_READONLY_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/readonly-resources.sh)
set(GAUGE_MODULE_CHECK_BITMAPS ${CMAKE_CURRENT_LIST_DIR}/CheckBitmaps.cmake)
set(GAUGE_MODULE_RESOURCE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ResourceScript.cmake)
include(${GAUGE_MODULE_RESOURCE_SCRIPT})
set(GAUGE_MODULE_FRAME_DIR ${CMAKE_CURRENT_LIST_DIR}/../frame)
set(GAUGE_MODULE_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)
set(GAUGE_MODULE_SPLIT_DEBUG_INFO ${CMAKE_CURRENT_LIST_DIR}/split-debug-info.cmake)
option(GAUGE_DEBUG_INFO "write a debug file (<module>.debug) beside every gauge module" ON)

# Writes $<TARGET_FILE:target>.debug after `target` links: the target's objects linked again
# with its own link options but without -s, so the DWARF sections stay, then split off.
#   gauge_module_debug_file(<target> DEF <exports .def file>)
function(gauge_module_debug_file target)
    cmake_parse_arguments(PARSE_ARGV 1 GD "" "DEF" "")
    if(NOT GAUGE_DEBUG_INFO)
        return()
    endif()
    if(NOT CMAKE_OBJCOPY OR NOT CMAKE_OBJDUMP)
        message(FATAL_ERROR "gauge_module_debug_file(${target}): objcopy and objdump of the cross binutils are needed "
                            "(binutils-mingw-w64-i686), or configure with -DGAUGE_DEBUG_INFO=OFF")
    endif()
    # The build folder's path stays out of the debug file (it names where each object was
    # compiled), so two builds of the same sources in different folders write the same bytes.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-g -fdebug-prefix-map=${CMAKE_BINARY_DIR}=.>)
    set(full ${CMAKE_CURRENT_BINARY_DIR}/${target}-debug-link/$<TARGET_FILE_NAME:${target}>)
    set(libraries $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
    # The module links again (the same bytes) when the step that writes its debug file changes.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${GAUGE_MODULE_SPLIT_DEBUG_INFO})
    # The compiler that linked the module links it again: the C compiler for a module of C
    # sources alone (LINKER_LANGUAGE C), with the target a cross compiler such as clang is
    # given (CMAKE_<LANG>_COMPILER_TARGET) and the build's own module link flags.
    set(is_c $<STREQUAL:$<TARGET_PROPERTY:${target},LINKER_LANGUAGE>,C>)
    set(driver $<IF:${is_c},${CMAKE_C_COMPILER},${CMAKE_CXX_COMPILER}>)
    set(driver_target $<IF:${is_c},${CMAKE_C_COMPILER_TARGET},${CMAKE_CXX_COMPILER_TARGET}>)
    separate_arguments(module_linker_flags UNIX_COMMAND "${CMAKE_MODULE_LINKER_FLAGS}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}-debug-link
        COMMAND ${driver} $<$<BOOL:${driver_target}>:--target=${driver_target}>
                ${module_linker_flags} $<FILTER:$<TARGET_PROPERTY:${target},LINK_OPTIONS>,EXCLUDE,^-s$>
                -shared -o ${full} $<TARGET_OBJECTS:${target}> ${GD_DEF}
                $<$<BOOL:${libraries}>:-l$<JOIN:${libraries},$<SEMICOLON>-l>>
        COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DOBJDUMP=${CMAKE_OBJDUMP}
                -DMODULE=$<TARGET_FILE:${target}> -DFULL=${full} -DOUT=$<TARGET_FILE:${target}>.debug
                -P ${GAUGE_MODULE_SPLIT_DEBUG_INFO}
        COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

# The compile and link options of a module built with the compiler's ordinary runtime: what
# `g++ -shared -O2` gives, plus what makes two builds write the same bytes (a fixed image
# base, no timestamp) and a runtime the module carries inside it (or, SHARED, beside it).
function(gauge_module_ordinary_options target image_base shared)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:C,CXX>:-O2 -Wall -Wextra -Wno-missing-field-initializers>)
    target_link_options(${target} PRIVATE
        -s
        -Wl,--image-base,${image_base}
        -Wl,--no-insert-timestamp
        -Wl,--dynamicbase
        -Wl,--subsystem,windows)
    if(NOT shared)
        target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
        return()
    endif()
    # The compiler's own runtime DLLs, copied beside the module: the loader looks for a DLL
    # there (or in a folder given with --dll-path) and nowhere else.
    set(compiler ${CMAKE_CXX_COMPILER})
    if(NOT compiler)
        set(compiler ${CMAKE_C_COMPILER})
    endif()
    foreach(dll libgcc_s_dw2-1.dll libstdc++-6.dll)
        execute_process(COMMAND ${compiler} -print-file-name=${dll}
                        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0 OR NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
            message(FATAL_ERROR "add_gauge_module(${target}): SHARED_RUNTIME: ${compiler} does not know where "
                                "${dll} is (-print-file-name); build with the static runtime instead")
        endif()
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${found} $<TARGET_FILE_DIR:${target}>/${dll}
            VERBATIM)
    endforeach()
endfunction()

function(add_gauge_module target)
    set(version_fields COMPANY COPYRIGHT DESCRIPTION PRODUCT VERSION)
    cmake_parse_arguments(PARSE_ARGV 1 GM "SHARED_RUNTIME" "FILE_NAME;IMAGE_BASE;DEF;RC;RUNTIME;${version_fields}"
                          "BITMAPS;SOURCES")
    if(NOT GM_RUNTIME)
        set(GM_RUNTIME freestanding)
    endif()
    if(NOT GM_RUNTIME MATCHES "^(freestanding|ordinary)$")
        message(FATAL_ERROR "add_gauge_module(${target}): RUNTIME \"${GM_RUNTIME}\" is neither freestanding nor ordinary")
    endif()
    if(GM_SHARED_RUNTIME AND NOT GM_RUNTIME STREQUAL "ordinary")
        message(FATAL_ERROR "add_gauge_module(${target}): SHARED_RUNTIME needs RUNTIME ordinary "
                            "(a freestanding module has no runtime to share)")
    endif()
    foreach(field IN LISTS version_fields)
        if(NOT DEFINED GM_${field} OR GM_${field} STREQUAL "")
            message(FATAL_ERROR "add_gauge_module(${target}): ${field} is required (the version resource states it)")
        endif()
        if(GM_${field} MATCHES "[\"\\\n]")
            message(FATAL_ERROR "add_gauge_module(${target}): ${field} may not hold a quote, a backslash or a line break")
        endif()
    endforeach()
    if(NOT GM_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
        message(FATAL_ERROR "add_gauge_module(${target}): VERSION \"${GM_VERSION}\" is not major.minor.patch[.build]")
    endif()
    # FILEVERSION and PRODUCTVERSION take four numbers.
    string(REPLACE "." "," version_numbers "${GM_VERSION}")
    if(NOT GM_VERSION MATCHES "\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        string(APPEND version_numbers ",0")
    endif()

    # A freestanding module's entry point is the kit's; an ordinary one's is the runtime's
    # startup, which calls the module's DllMain or the runtime's default one.
    set(entry_point "")
    if(GM_RUNTIME STREQUAL "freestanding")
        set(entry_point ${GAUGE_MODULE_FRAME_DIR}/EntryPoint.cpp)
    endif()
    add_library(${target} MODULE
        ${GM_SOURCES}
        ${entry_point}
        ${GM_DEF}
        ${GM_RC})

    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME ${GM_FILE_NAME}
        SUFFIX ".gau"
        LIBRARY_OUTPUT_DIRECTORY ${GAU_OUTPUT_DIR}
        CXX_STANDARD 20
        CXX_STANDARD_REQUIRED ON
        CXX_EXTENSIONS OFF)
    if(GM_RUNTIME STREQUAL "freestanding")
        set_target_properties(${target} PROPERTIES LINK_DEPENDS ${GAUGE_MODULE_LINKER_SCRIPT})
    endif()
    # A module of C sources alone links with the C compiler, as `gcc -shared` would.
    set(cxx_sources ${GM_SOURCES})
    list(FILTER cxx_sources INCLUDE REGEX "\\.(cpp|cc|cxx|c\\+\\+|C)$")
    if(NOT cxx_sources AND NOT entry_point)
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    endif()

    target_include_directories(${target} PRIVATE
        ${GAUGE_MODULE_FRAME_DIR}
        $<$<COMPILE_LANGUAGE:RC>:${GAUGE_MODULE_RESOURCE_DIR}/bitmaps>
        $<$<COMPILE_LANGUAGE:RC>:${GAUGE_MODULE_RESOURCE_DIR}>)

    # The version values reach windres as defines in a header of the module's own (windres
    # hands command-line defines to its preprocessor through a shell, which splits them at
    # spaces); ModuleVersion.rch includes it.
    set(version_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-version)
    file(CONFIGURE OUTPUT ${version_dir}/ModuleVersionValues.rch CONTENT [[
/* Generated by add_gauge_module(@target@). */
#define MODULE_COMPANY         "@GM_COMPANY@"
#define MODULE_COPYRIGHT       "@GM_COPYRIGHT@"
#define MODULE_DESCRIPTION     "@GM_DESCRIPTION@"
#define MODULE_PRODUCT         "@GM_PRODUCT@"
#define MODULE_VERSION         "@GM_VERSION@"
#define MODULE_VERSION_NUMBERS @version_numbers@
]] @ONLY)
    target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${version_dir}>)

    # The bitmaps the resource script names, where no list is given: the script is the one
    # place they are written.
    get_filename_component(rc_file ${GM_RC} ABSOLUTE)
    if(NOT GM_BITMAPS)
        gauge_rc_bitmaps(${rc_file} named)
        get_filename_component(rc_dir ${rc_file} DIRECTORY)
        foreach(name IN LISTS named)
            set(found "")
            foreach(dir IN ITEMS ${rc_dir} ${GAUGE_MODULE_RESOURCE_DIR}/bitmaps)
                if(NOT found AND EXISTS ${dir}/${name})
                    set(found ${dir}/${name})
                endif()
            endforeach()
            if(NOT found)
                message(FATAL_ERROR "add_gauge_module(${target}): ${GM_RC} names bitmap ${name}, which is neither "
                                    "beside it nor in ${GAUGE_MODULE_RESOURCE_DIR}/bitmaps; list it in BITMAPS")
            endif()
            list(APPEND GM_BITMAPS ${found})
        endforeach()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rc_file})
    endif()

    # A bitmap that is truncated or of a format the host cannot draw stops the build, naming
    # the file, before windres packs it into a module that would fail only when drawn; so
    # does a list that is not the script's.
    if(GM_BITMAPS)
        set(bitmaps_checked ${CMAKE_CURRENT_BINARY_DIR}/${target}-bitmaps.checked)
        string(REPLACE ";" "|" bitmaps_arg "${GM_BITMAPS}")
        add_custom_command(OUTPUT ${bitmaps_checked}
            COMMAND ${CMAKE_COMMAND} "-DBITMAPS=${bitmaps_arg}" -DRC=${rc_file} -DSTAMP=${bitmaps_checked}
                    -P ${GAUGE_MODULE_CHECK_BITMAPS}
            DEPENDS ${GM_BITMAPS} ${rc_file} ${GAUGE_MODULE_CHECK_BITMAPS} ${GAUGE_MODULE_RESOURCE_SCRIPT}
            COMMENT "Checking the bitmaps of ${target}"
            VERBATIM)
        add_custom_target(${target}_bitmaps DEPENDS ${bitmaps_checked})
        add_dependencies(${target} ${target}_bitmaps)
    endif()

    set_source_files_properties(${GM_RC} PROPERTIES
        OBJECT_DEPENDS "${GM_BITMAPS};${GAUGE_MODULE_RESOURCE_DIR}/ModuleVersion.rch;${version_dir}/ModuleVersionValues.rch")

    if(GM_RUNTIME STREQUAL "ordinary")
        gauge_module_ordinary_options(${target} ${GM_IMAGE_BASE} ${GM_SHARED_RUNTIME})
    else()
        target_compile_options(${target} PRIVATE
            $<$<COMPILE_LANGUAGE:CXX>:
                # the debug preset (CMAKE_BUILD_TYPE Debug) for gdb: little optimisation and
                # nothing inlined, so locals keep their values and a breakpoint on a function
                # lands in it, not in the kit's helpers
                $<IF:$<CONFIG:Debug>,-Og;-fno-inline,-O2>
                -ffreestanding -fno-exceptions -fno-rtti
                -fno-asynchronous-unwind-tables -fno-unwind-tables
                -fno-stack-protector -fno-ident
                # IEEE double, each operation rounded to 64 bits in SSE2 registers
                -msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math
                # every routine keeps an address of its own
                -fno-ipa-icf
                # no padding between functions and records beyond what the ABI asks, so code
                # and records stay within fewer file-aligned blocks
                -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1
                -malign-data=abi
                # arguments pushed rather than stored into a reserved area; no routine has a
                # frame anywhere near a page, so no stack probe is needed (nor linked)
                -mno-accumulate-outgoing-args -mno-stack-arg-probe
                # no padding to keep calls 16-byte aligned; a double's stack slot is placed
                # for an 8-byte aligned entry without realigning (no instruction here needs
                # the alignment: a 4-byte aligned caller costs time, not correctness)
                -mpreferred-stack-boundary=2 -mincoming-stack-boundary=3
                -Wall -Wextra -Wno-missing-field-initializers>)

        target_link_options(${target} PRIVATE
            -nostdlib -s
            -Wl,--fatal-warnings
            -Wl,-e,_DllMain@12
            -Wl,-T,${GAUGE_MODULE_LINKER_SCRIPT}
            -Wl,--image-base,${GM_IMAGE_BASE}
            -Wl,--no-insert-timestamp
            -Wl,--dynamicbase
            -Wl,--enable-reloc-section
            -Wl,--subsystem,windows
            -Wl,--disable-auto-import
            -Wl,--disable-runtime-pseudo-reloc)
    endif()

    # The linker marks .rsrc writable whatever the script says; resources are read-only.
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND sh ${GAUGE_MODULE_READONLY_RESOURCES} $<TARGET_FILE:${target}>
        VERBATIM)
    gauge_module_debug_file(${target} DEF ${GM_DEF})

endfunction()
