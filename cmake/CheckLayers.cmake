# The host's layers are kept apart by their include folders (host/CMakeLists.txt): a layer
# sees only its own headers and the public headers of the layers beneath it, so an include
# of a higher layer's header finds no file. A relative path is the one way around that
# (#include "../server/page.h"), so no host source may climb out of its folder with "..".
# Checked when the build is configured, naming the file and the include.
function(check_host_layers host_dir)
    file(GLOB_RECURSE sources ${host_dir}/*.h ${host_dir}/*.cpp)
    set(problems "")
    foreach(source ${sources})
        file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
        foreach(line ${includes})
            file(RELATIVE_PATH shown ${host_dir} ${source})
            string(STRIP "${line}" line)
            string(APPEND problems "\n  host/${shown}: ${line}")
        endforeach()
    endforeach()
    if(problems)
        message(FATAL_ERROR "host sources include headers by the include folders of their layer "
                            "and the layers beneath it, never by a relative path:${problems}")
    endif()
    # The runtime layer is pure (text and numbers as the C runtime makes them, on common
    # alone): its include folders keep the other layers out, not a library's system headers.
    file(GLOB_RECURSE pure ${host_dir}/runtime/*.h ${host_dir}/runtime/*.cpp)
    foreach(source ${pure})
        file(STRINGS ${source} includes
             REGEX "^[ \t]*#[ \t]*include[ \t]*<(unicorn|capstone|cairo|llvm|microhttpd|gif_lib|toml|nlohmann|CLI)")
        foreach(line ${includes})
            file(RELATIVE_PATH shown ${host_dir} ${source})
            string(STRIP "${line}" line)
            string(APPEND problems "\n  host/${shown}: ${line}")
        endforeach()
    endforeach()
    if(problems)
        message(FATAL_ERROR "host/runtime/ is pure and includes no emulator, drawing, server or "
                            "file-format library:${problems}")
    endif()
endfunction()
