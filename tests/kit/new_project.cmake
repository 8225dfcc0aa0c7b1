# A new user's path through the kit, end to end:
#   1. cmake --install the build into a temporary prefix;
#   2. the installed gaugebench reports its version and runs the built-in panel, whose modules
#      it finds beside itself (<prefix>/share/gaugekit/gau);
#   3. `gaugebench new` writes a project; `cmake --preset default` configures it against the
#      installed GaugeKit with the cross toolchain, and it builds;
#   4. the module passes inspect, render (and validate, when gaugebench has it), and the
#      project's own scenario.
#   cmake -DBUILD_DIR=... -DVERSION=1.0.0 -DWORK_DIR=... -P new_project.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(gaugebench ${prefix}/bin/gaugebench)
set(name demo.gauge)                     # a dot: the name is a file name, not an identifier
set(project ${WORK_DIR}/${name})

function(step what)
    cmake_parse_arguments(PARSE_ARGV 1 S "" "WORKING_DIRECTORY;EXPECT" "COMMAND")
    if(NOT S_WORKING_DIRECTORY)
        set(S_WORKING_DIRECTORY ${WORK_DIR})
    endif()
    execute_process(COMMAND ${S_COMMAND} WORKING_DIRECTORY ${S_WORKING_DIRECTORY}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what}: exit ${rc}\n${out}\n${err}")
    endif()
    if(S_EXPECT AND NOT out MATCHES "${S_EXPECT}")
        message(FATAL_ERROR "${what}: output does not match '${S_EXPECT}':\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

step("install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
step("installed --version" COMMAND ${gaugebench} --version EXPECT "^gaugebench ${VERSION}\n$")

# The built-in panel, with no module path given anywhere.
file(WRITE ${WORK_DIR}/builtin.toml "[[step]]\nset = { airspeed = 350 }\nexpect = { knots = 350 }\n")
step("built-in panel of the installed gaugebench" COMMAND ${gaugebench} run ${WORK_DIR}/builtin.toml)

step("new" COMMAND ${gaugebench} new ${name} EXPECT "created ${name}")
foreach(f CMakeLists.txt CMakePresets.json ${name}.cpp ${name}.def ${name}.rc README.md
          panel.toml scenario.toml bitmaps/1000.bmp bitmaps/1100.bmp)
    if(NOT EXISTS ${project}/${f})
        message(FATAL_ERROR "new did not write ${f}")
    endif()
endforeach()

step("configure the new project" COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY ${project})
step("build the new project" COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project})
set(module ${project}/build/${name}.gau)

step("inspect" COMMAND ${gaugebench} inspect ${module} EXPECT "${name}")
step("render" COMMAND ${gaugebench} render ${module} ${name} --set 61=120 -o ${WORK_DIR}/render.png)
file(READ ${WORK_DIR}/render.png png LIMIT 8 HEX)
if(NOT png STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "render wrote no PNG")
endif()
step("the project's scenario" COMMAND ${gaugebench} run scenario.toml WORKING_DIRECTORY ${project})

execute_process(COMMAND ${gaugebench} --help OUTPUT_VARIABLE help TIMEOUT 10)
if(help MATCHES "\n +validate ")
    step("validate" COMMAND ${gaugebench} validate ${module})
endif()

# A bitmap the host cannot draw stops the project's build, naming the file, before windres
# packs it; the good one builds again.
set(bitmap ${project}/bitmaps/1100.bmp)
file(COPY_FILE ${bitmap} ${WORK_DIR}/1100.bmp)
execute_process(COMMAND truncate -s 100 ${bitmap} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
string(REGEX REPLACE "[ \n]+" " " said "${out} ${err}")
if(rc EQUAL 0 OR NOT said MATCHES "bitmaps/1100.bmp: truncated: 100 bytes")
    message(FATAL_ERROR "a truncated bitmap did not stop the build naming it (exit ${rc}):\n${out}\n${err}")
endif()
file(COPY_FILE ${WORK_DIR}/1100.bmp ${bitmap})
step("build again with the bitmap repaired" COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project})
