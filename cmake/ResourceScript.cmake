# What a module's resource script (.rc) says about its bitmaps, read once for the build and
# for the bitmap check: the file named by each BITMAP statement, in the script's order.
#
#   gauge_rc_bitmaps(<script> <out-variable>)    e.g. "lorvic/1000.bmp;lorvic/1100.bmp;..."
function(gauge_rc_bitmaps script out)
    file(STRINGS "${script}" lines REGEX "BITMAP[ \t]+\"")
    set(names "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*[A-Za-z0-9_]+[ \t]+BITMAP[ \t]+\"([^\"]+)\"")
            list(APPEND names "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()
