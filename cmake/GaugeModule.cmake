# Gauge modules: freestanding 32-bit DLLs that the host panel loads. No C runtime, no
# imports, two data exports named by a .def file, records linked by relocated 32-bit
# addresses, bitmaps and a version resource from a windres script.
#
#   add_gauge_module(<target>
#       FILE_NAME  <name without .gau>       e.g. lorvic
#       IMAGE_BASE <preferred base address>
#       DEF        <exports .def file>
#       RC         <resource script>
#       BITMAPS    <bitmaps the script names, so edits to them rebuild it>
#       SOURCES    <sources>)
#
# The module lands in ${GAU_OUTPUT_DIR}/<FILE_NAME>.gau. Builds are reproducible: the
# image base is fixed and no timestamp is written. Its resources are read-only.

set(GAUGE_MODULE_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gauge-module.ld)
set(GAUGE_MODULE_READONLY_RESOURCES ${CMAKE_CURRENT_LIST_DIR}/readonly-resources.sh)
set(GAUGE_MODULE_FRAME_DIR ${CMAKE_CURRENT_LIST_DIR}/../frame)
set(GAUGE_MODULE_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)

function(add_gauge_module target)
    cmake_parse_arguments(PARSE_ARGV 1 GM "" "FILE_NAME;IMAGE_BASE;DEF;RC" "BITMAPS;SOURCES")

    add_library(${target} MODULE
        ${GM_SOURCES}
        ${GAUGE_MODULE_FRAME_DIR}/EntryPoint.cpp
        ${GM_DEF}
        ${GM_RC})

    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME ${GM_FILE_NAME}
        SUFFIX ".gau"
        LIBRARY_OUTPUT_DIRECTORY ${GAU_OUTPUT_DIR}
        CXX_STANDARD 20
        CXX_STANDARD_REQUIRED ON
        CXX_EXTENSIONS OFF
        LINK_DEPENDS ${GAUGE_MODULE_LINKER_SCRIPT})

    target_include_directories(${target} PRIVATE
        ${GAUGE_MODULE_FRAME_DIR}
        $<$<COMPILE_LANGUAGE:RC>:${GAUGE_MODULE_RESOURCE_DIR}/bitmaps>
        $<$<COMPILE_LANGUAGE:RC>:${GAUGE_MODULE_RESOURCE_DIR}>)

    set_source_files_properties(${GM_RC} PROPERTIES
        OBJECT_DEPENDS "${GM_BITMAPS};${GAUGE_MODULE_RESOURCE_DIR}/ModuleVersion.rch")

    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:
            -O2
            -ffreestanding -fno-exceptions -fno-rtti
            -fno-asynchronous-unwind-tables -fno-unwind-tables
            -fno-stack-protector -fno-ident
            # IEEE double, each operation rounded to 64 bits in SSE2 registers
            -msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math
            # every routine keeps an address of its own
            -fno-ipa-icf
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

    # The linker marks .rsrc writable whatever the script says; resources are read-only.
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND sh ${GAUGE_MODULE_READONLY_RESOURCES} $<TARGET_FILE:${target}>
        VERBATIM)

endfunction()
