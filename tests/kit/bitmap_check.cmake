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
broken(32-bit-bitfields ${GOOD24} 28 "\\040\\000\\003" "")
broken(16-bit ${GOOD24} 28 "\\020" "")
broken(1-bit ${GOOD8} 28 "\\001" "")
broken(4-bit ${GOOD8} 28 "\\004" "")
broken(rle8 ${GOOD8} 30 "\\001" "")
broken(rle4 ${GOOD8} 30 "\\002" "")
broken(os2 ${GOOD8} 14 "\\014" "")
broken(png ${GOOD24} 0 "\\211PNG" "")
broken(jpeg ${GOOD24} 0 "\\377\\330\\377" "")
broken(two-planes ${GOOD8} 26 "\\002" "")
broken(not-a-bmp ${GOOD8} 0 "PN" "")

check("${GOOD8}|${GOOD24}" pass)
check("${GOOD8}|${WORK_DIR}/header-cut.bmp" "header-cut.bmp: truncated: 40 bytes")
check("${WORK_DIR}/pixels-cut.bmp" "pixels-cut.bmp: truncated: 4000 bytes, its 40 x 40 pixels end at byte 4854")
check("${WORK_DIR}/palette-cut.bmp" "palette-cut.bmp: truncated: 600 bytes, its palette ends")
# A picture of another kind: what it is, and the command that makes a 24-bit BMP of it in its
# place (with transparent pixels made pure black where it may have an alpha channel).
set(convert "; the host draws 8-bit palettised and 24-bit BMPs: convert it with `convert ")
set(alpha "-background black -alpha remove -type TrueColor BMP3:")
foreach(case
        "32-bit|a 32-bit BMP|${alpha}"
        "32-bit-bitfields|a 32-bit BMP \\(BI_BITFIELDS\\)|${alpha}"
        "16-bit|a 16-bit BMP|${alpha}"
        "1-bit|a 1-bit \\(2-colour\\) BMP|-type TrueColor BMP3:"
        "4-bit|a 4-bit \\(16-colour\\) BMP|-type TrueColor BMP3:"
        "rle8|a run-length encoded 8-bit BMP \\(BI_RLE8\\)|-type TrueColor BMP3:"
        "rle4|a run-length encoded 4-bit BMP \\(BI_RLE4\\)|-type TrueColor BMP3:"
        "os2|an OS/2 BMP \\(a 12-byte BITMAPCOREHEADER\\)|-type TrueColor BMP3:"
        "png|a PNG file, not a BMP|${alpha}"
        "jpeg|a JPEG file, not a BMP|-type TrueColor BMP3:")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 kind)
    list(GET fields 2 options)
    set(file ${WORK_DIR}/${name}.bmp)
    check("${file}" "${name}.bmp: ${kind}${convert}${file} ${options}${file}`")
endforeach()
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
