# Writes a module's separate debug file. Run by add_gauge_module's post-link step:
#
#   cmake -DOBJCOPY=... -DOBJDUMP=... -DMODULE=<the module as shipped>
#         -DFULL=<the same objects linked with their DWARF sections> -DOUT=<module>.debug
#         -P split-debug-info.cmake
#
# The debug file is the DWARF of FULL (objcopy --only-keep-debug) plus a section .gaugeid
# holding, in hex, the SHA-256 of MODULE's bytes and then the SHA-256 of the debug file itself
# taken without those last 64 characters: gaugebench trusts a debug file only for the module
# whose bytes hash to it, and only while its own bytes are as written (a damaged one is
# refused before any of it is parsed). The shipped module itself gains nothing. Before writing, the
# step checks that FULL lays out every loaded section exactly as MODULE does (same names,
# addresses, sizes and contents; the module's resource flags alone differ), so the line
# tables describe the code that ships.
foreach(var OBJCOPY OBJDUMP MODULE FULL OUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "split-debug-info.cmake: ${var} is not set")
    endif()
endforeach()

# "name vma size" of every section of a file, one per list entry; debug sections left out.
function(loaded_sections file out)
    execute_process(COMMAND ${OBJDUMP} -h ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "split-debug-info.cmake: ${OBJDUMP} -h ${file} failed")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    set(found "")
    set(names "")
    set(end 0)
    foreach(line IN LISTS lines)
        if(line MATCHES "^ +[0-9]+ +([^ ]+) +([0-9a-f]+) +([0-9a-f]+) ")
            set(name ${CMAKE_MATCH_1})
            set(size ${CMAKE_MATCH_2})
            set(vma ${CMAKE_MATCH_3})
            math(EXPR top "0x${vma} + 0x${size}" OUTPUT_FORMAT HEXADECIMAL)
            if(top GREATER end)
                set(end ${top})
            endif()
            if(NOT name MATCHES "^\\.(z)?debug")
                # A name is compared by its first 8 characters: a longer one (.eh_frame) lives
                # in the symbols' string table, which the stripped module does not have.
                string(SUBSTRING "${name}" 0 8 short)
                list(APPEND found "${short} ${vma} ${size}")
                list(APPEND names "${name}")
            endif()
        endif()
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
    set(${out}_NAMES "${names}" PARENT_SCOPE)
    set(${out}_END ${end} PARENT_SCOPE)
endfunction()

loaded_sections(${MODULE} shipped)
loaded_sections(${FULL} full)
if(NOT shipped STREQUAL full)
    message(FATAL_ERROR "split-debug-info.cmake: ${FULL} does not lay out its sections as ${MODULE} does:\n"
                        "  ${shipped}\n  ${full}")
endif()
set(work ${OUT}.work)
file(MAKE_DIRECTORY ${work})
foreach(name full_name IN ZIP_LISTS shipped_NAMES full_NAMES)
    file(REMOVE ${work}/shipped.bin ${work}/full.bin)
    execute_process(COMMAND ${OBJCOPY} --dump-section ${name}=${work}/shipped.bin ${MODULE} ${work}/scratch
                    RESULT_VARIABLE rc1 ERROR_VARIABLE err1)
    execute_process(COMMAND ${OBJCOPY} --dump-section ${full_name}=${work}/full.bin ${FULL} ${work}/scratch
                    RESULT_VARIABLE rc2 ERROR_VARIABLE err2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
        message(FATAL_ERROR "split-debug-info.cmake: cannot read section ${name}")
    endif()
    # A section with no contents in the file (.bss of a module built with the ordinary
    # runtime) dumps nothing: it must have none in either file.
    if(NOT EXISTS ${work}/shipped.bin OR NOT EXISTS ${work}/full.bin)
        if(EXISTS ${work}/shipped.bin OR EXISTS ${work}/full.bin)
            message(FATAL_ERROR "split-debug-info.cmake: section ${name} has contents in one file only")
        endif()
        continue()
    endif()
    file(SHA256 ${work}/shipped.bin a)
    file(SHA256 ${work}/full.bin b)
    if(NOT a STREQUAL b)
        message(FATAL_ERROR "split-debug-info.cmake: section ${name} of ${FULL} differs from ${MODULE}")
    endif()
endforeach()

file(SHA256 ${MODULE} id)
# The checksum's place holds zeros until the rest of the file is final.
file(WRITE ${work}/gaugeid "${id}0000000000000000000000000000000000000000000000000000000000000000")
# The identifier section goes above every other section, page aligned.
math(EXPR at "(${full_END} + 0xFFF) & ~0xFFF" OUTPUT_FORMAT HEXADECIMAL)
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${FULL} ${work}/debug RESULT_VARIABLE rc)
if(rc EQUAL 0)
    execute_process(COMMAND ${OBJCOPY} --add-section .gaugeid=${work}/gaugeid
                            --set-section-flags .gaugeid=readonly,noload
                            --change-section-address .gaugeid=${at}
                            ${work}/debug ${OUT} RESULT_VARIABLE rc)
endif()
# objcopy stamps the file it writes with the time and a checksum over it: zero both, so two
# builds of the same sources write the same debug file.
if(rc EQUAL 0)
    execute_process(COMMAND sh -c [[
        pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
        for at in $((pe + 8)) $((pe + 88)); do
            printf '\000\000\000\000' | dd of="$1" bs=1 seek="$at" conv=notrunc 2>/dev/null || exit 1
        done]] sh ${OUT} RESULT_VARIABLE rc)
endif()
# The debug file's own checksum, over every byte but its 64 characters, written into them.
if(rc EQUAL 0)
    execute_process(COMMAND ${OBJDUMP} -h ${OUT} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    set(field "")
    if(rc EQUAL 0 AND text MATCHES "\\.gaugeid +0*80 +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+) ")
        math(EXPR field "0x${CMAKE_MATCH_1} + 64")
    endif()
    if(field STREQUAL "")
        message(FATAL_ERROR "split-debug-info.cmake: no 128-byte .gaugeid section in ${OUT}")
    endif()
    execute_process(COMMAND sh -c [[
        sum=$({ head -c "$2" "$1"; tail -c +$(($2 + 65)) "$1"; } | sha256sum | cut -c1-64) || exit 1
        [ ${#sum} -eq 64 ] || exit 1
        printf '%s' "$sum" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null]] sh ${OUT} ${field} RESULT_VARIABLE rc)
endif()
file(REMOVE_RECURSE ${work})
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "split-debug-info.cmake: cannot write ${OUT}")
endif()
