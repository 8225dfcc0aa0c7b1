# The kit's bitmap check (CheckBitmaps.cmake) on copies of a good bitmap, each broken one way:
# every broken copy stops it with a line naming the file and the fault, the good ones pass.
#   cmake -DCHECKER=.../CheckBitmaps.cmake -DGOOD8=face.bmp -DGOOD24=icon0.bmp -DWORK_DIR=... -P bitmap_check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# check(files expect [script]): with a resource script, the list must be the script's.
function(check files expect)
    set(script "")
    if(ARGC GREATER 2)
        set(script "-DRC=${ARGV2}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} "-DBITMAPS=${files}" ${script} -P ${CHECKER}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \n]+" " " err "${err}")   # CMake wraps its error lines
    if(expect STREQUAL "pass")
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${files}: expected to pass:\n${err}")
        endif()
    elseif(rc EQUAL 0 OR NOT err MATCHES "${expect}")
        message(FATAL_ERROR "${files}: expected to fail with '${expect}', exit ${rc}:\n${err}")
    endif()
endfunction()

# A copy of `from` with the bytes at `offset` replaced by `bytes` (printf escapes), cut to
# `length` bytes when given.
function(broken name from offset bytes length)
    set(to ${WORK_DIR}/${name}.bmp)
    file(COPY_FILE ${from} ${to})
    if(NOT bytes STREQUAL "")
        execute_process(COMMAND sh -c "printf '${bytes}' | dd of='${to}' bs=1 seek=${offset} conv=notrunc status=none"
                        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    if(NOT length STREQUAL "")
        execute_process(COMMAND truncate -s ${length} ${to} COMMAND_ERROR_IS_FATAL ANY)
    endif()
endfunction()

broken(header-cut ${GOOD24} 0 "" 40)
broken(pixels-cut ${GOOD24} 0 "" 4000)
broken(palette-cut ${GOOD8} 0 "" 600)
broken(32-bit ${GOOD24} 28 "\\040" "")
broken(1-bit ${GOOD8} 28 "\\001" "")
broken(rle8 ${GOOD8} 30 "\\001" "")
broken(two-planes ${GOOD8} 26 "\\002" "")
broken(not-a-bmp ${GOOD8} 0 "PN" "")

check("${GOOD8}|${GOOD24}" pass)
check("${GOOD8}|${WORK_DIR}/header-cut.bmp" "header-cut.bmp: truncated: 40 bytes")
check("${WORK_DIR}/pixels-cut.bmp" "pixels-cut.bmp: truncated: 4000 bytes, its 40 x 40 pixels end at byte 4854")
check("${WORK_DIR}/palette-cut.bmp" "palette-cut.bmp: truncated: 600 bytes, its palette ends")
check("${WORK_DIR}/32-bit.bmp" "32-bit.bmp: 32 bits per pixel")
check("${WORK_DIR}/1-bit.bmp" "1-bit.bmp: 1 bits per pixel")
check("${WORK_DIR}/rle8.bmp" "rle8.bmp: compressed")
check("${WORK_DIR}/two-planes.bmp" "two-planes.bmp: 2 planes")
check("${WORK_DIR}/not-a-bmp.bmp" "not-a-bmp.bmp: not a .bmp file")
check("${WORK_DIR}/none.bmp" "none.bmp: no such bitmap file")

# The list and the resource script name the same bitmaps, a file by the name's ending.
file(WRITE ${WORK_DIR}/gauge.rc "0x1000 BITMAP \"face.bmp\"   /* dial */\n0x1100 BITMAP \"art/icon0.bmp\"\n")
file(MAKE_DIRECTORY ${WORK_DIR}/art)
file(COPY_FILE ${GOOD8} ${WORK_DIR}/face.bmp)
file(COPY_FILE ${GOOD24} ${WORK_DIR}/art/icon0.bmp)
check("${WORK_DIR}/face.bmp|${WORK_DIR}/art/icon0.bmp" pass ${WORK_DIR}/gauge.rc)
check("${WORK_DIR}/face.bmp" "gauge.rc names bitmap art/icon0.bmp, which BITMAPS does not list" ${WORK_DIR}/gauge.rc)
check("${WORK_DIR}/face.bmp|${WORK_DIR}/icon0.bmp" "gauge.rc names bitmap art/icon0.bmp, which BITMAPS does not list"
      ${WORK_DIR}/gauge.rc)
check("${WORK_DIR}/face.bmp|${WORK_DIR}/art/icon0.bmp|${GOOD24}" "BITMAPS lists ${GOOD24}, which gauge.rc does not name"
      ${WORK_DIR}/gauge.rc)
