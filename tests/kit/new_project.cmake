# A new user's path through the kit, end to end:
#   1. cmake --install the build into a temporary prefix;
#   2. the installed gaugebench reports its version and runs the built-in panel, whose modules
#      it finds beside itself (<prefix>/share/gaugekit/gau);
#   3. `gaugebench new` writes a project; `cmake --preset default` configures it against the
#      installed GaugeKit with the cross toolchain, and it builds;
#   4. the module passes inspect, render (and validate, when gaugebench has it), and the
#      project's own scenario; `cmake --preset debug` builds it again for gdb in build-debug/;
#      its dial is drawn from dial.toml at build time, a mistake in the description stops
#      the build naming its line, and an edit redraws the dial;
#   5. every other kind of `new` (lamp, knob, combined) builds, validates, renders and runs
#      its scenario as generated, with its own variables by name (its variables file, copied
#      beside the module by the build): render --set, sweep, click and run; a click on the
#      knob shows its own selector and none of the shipped jet's fuel selector;
#   6. `new --runtime ordinary` builds with the compiler's own runtime (and, with
#      LOADS_ORDINARY, validates, renders and runs).
#   7. the CI job of docs/ci.md, word for word, passes on every kind as generated: build,
#      validate with coverage, the scenario with --min-coverage 80 (the project's own lines;
#      the kit's are not counted), lcov and genhtml with the branches (tests/kit/ci_recipe.py).
#   cmake -DBUILD_DIR=... -DVERSION=1.0.0 -DWORK_DIR=... -P new_project.cmake
cmake_policy(SET CMP0007 NEW)   # a field of a case may be empty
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
# The shipped modules' own host entries are installed beside them.
step("installed modules' variables files" COMMAND ${gaugebench} help variables
     EXPECT "0x101AA  7      sets fuel-selector to 7 .*0xAB2D   Fuel selector")

step("new" COMMAND ${gaugebench} new ${name} EXPECT "created ${name}")
foreach(f CMakeLists.txt CMakePresets.json ${name}.cpp ${name}.def ${name}.rc README.md
          panel.toml scenario.toml variables.toml dial.toml)
    if(NOT EXISTS ${project}/${f})
        message(FATAL_ERROR "new did not write ${f}")
    endif()
endforeach()

step("configure the new project" COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY ${project})
step("build the new project" COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project})
set(module ${project}/build/${name}.gau)

step("inspect" COMMAND ${gaugebench} inspect ${module} EXPECT "${name}")
step("render" COMMAND ${gaugebench} render ${module} ${name} --set airspeed=120 -o ${WORK_DIR}/render.png)
file(READ ${WORK_DIR}/render.png png LIMIT 8 HEX)
if(NOT png STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "render wrote no PNG")
endif()
step("the project's scenario" COMMAND ${gaugebench} run scenario.toml WORKING_DIRECTORY ${project})

step("validate" COMMAND ${gaugebench} validate ${module} --strictness 1)

# The debug preset: the same project in build-debug/, little optimised and nothing inlined, so
# the kit's helpers are functions of their own there (inlined in the default build), and the
# module passes validate.
step("configure the debug preset" COMMAND ${CMAKE_COMMAND} --preset debug WORKING_DIRECTORY ${project})
step("build the debug preset" COMMAND ${CMAKE_COMMAND} --build --preset debug WORKING_DIRECTORY ${project})
step("validate the debug build" COMMAND ${gaugebench} validate ${project}/build-debug/${name}.gau --strictness 1)
find_program(MINGW_NM i686-w64-mingw32-nm REQUIRED)
step("Host() out of line in the debug build" COMMAND ${MINGW_NM} ${project}/build-debug/${name}.gau.debug EXPECT " T __ZN5frame4HostEv\n")
step("the default build's symbols" COMMAND ${MINGW_NM} ${module}.debug)
if(output MATCHES "HostEv")
    message(FATAL_ERROR "the default build has Host() out of line: the debug preset's flags reached it")
endif()

# The build draws the dial from dial.toml: the drawn files sit in build/dial/.
foreach(f dial.bmp needle.bmp dial.h)
    if(NOT EXISTS ${project}/build/dial/${f})
        message(FATAL_ERROR "the build did not draw build/dial/${f}")
    endif()
endforeach()

# A drawn bitmap the host cannot draw stops the project's build, naming the file, before
# windres packs it; a touched description draws it afresh and the project builds again.
set(bitmap ${project}/build/dial/needle.bmp)
execute_process(COMMAND truncate -s 100 ${bitmap} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
string(REGEX REPLACE "[ \n]+" " " said "${out} ${err}")
if(rc EQUAL 0 OR NOT said MATCHES "dial/needle.bmp: truncated: 100 bytes")
    message(FATAL_ERROR "a truncated bitmap did not stop the build naming it (exit ${rc}):\n${out}\n${err}")
endif()

# A mistake in the description stops the build with the description's line; a good edit
# (a dial of 150 pixels) redraws the dial, and the gauge takes its new size from dial.h.
file(READ ${project}/dial.toml description)
string(REPLACE "ticks = { major = 50" "ticks = { major = -50" broken "${description}")
file(WRITE ${project}/dial.toml "${broken}")
execute_process(COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
if(rc EQUAL 0 OR NOT "${out} ${err}" MATCHES "gaugebench dial: dial.toml:[0-9]+: ticks.major must be above 0")
    message(FATAL_ERROR "a bad description did not stop the build naming its line (exit ${rc}):\n${out}\n${err}")
endif()
string(REPLACE "size = 120" "size = 150" resized "${description}")
file(WRITE ${project}/dial.toml "${resized}")
step("build again with the description repaired" COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project})
step("the redrawn dial's size" COMMAND ${gaugebench} inspect ${module} EXPECT "default size 150\n")
step("the scenario on the redrawn dial" COMMAND ${gaugebench} run scenario.toml WORKING_DIRECTORY ${project})

# kind | a --set for render | what `click` at (20, 20) prints, or "" for no click
set(kinds
    "lamp|warning=1|"
    "knob|selector=2|selector \\(4712\\) = 3"
    "combined|warning=1|")
foreach(case IN LISTS kinds)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 kind)
    list(GET fields 1 set)
    list(GET fields 2 clicked)
    set(project ${WORK_DIR}/${kind})
    set(module ${project}/build/${kind}.gau)
    step("new --kind ${kind}" COMMAND ${gaugebench} new ${kind} --kind ${kind} EXPECT "created ${kind}")
    step("${kind}: configure" COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY ${project})
    step("${kind}: build" COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project})
    if(NOT EXISTS ${project}/build/${kind}.variables.toml)
        message(FATAL_ERROR "${kind}: the build did not copy variables.toml beside the module")
    endif()
    step("${kind}: validate" COMMAND ${gaugebench} validate ${module} --strictness 1)
    step("${kind}: render by name" COMMAND ${gaugebench} render ${module} ${kind} --set ${set} -o ${WORK_DIR}/${kind}.png)
    step("${kind}: the scenario" COMMAND ${gaugebench} run scenario.toml WORKING_DIRECTORY ${project})
    string(REPLACE "=" ";" sweep "${set}")
    list(GET sweep 0 variable)
    step("${kind}: sweep by name" COMMAND ${gaugebench} sweep ${module} ${kind} ${variable} 0 1 --frames 2
                                          -o ${WORK_DIR}/${kind}.gif)
    if(clicked)
        step("${kind}: click" COMMAND ${gaugebench} click ${module} ${kind} 20 20 --set ${set} EXPECT "${clicked}")
        if(output MATCHES "fuel" OR NOT output MATCHES "key event 0x11003 value 0")
            message(FATAL_ERROR "${kind}: click shows what the module did not send:\n${output}")
        endif()
    endif()
endforeach()

# --runtime ordinary: the project builds against the installed kit with the compiler's own
# runtime, and its module imports the runtime's startup. With LOADS_ORDINARY on (gaugebench
# loads such modules) it also validates, renders and runs its scenario as generated.
set(project ${WORK_DIR}/ordinary)
set(module ${project}/build/ordinary.gau)
step("new --runtime ordinary" COMMAND ${gaugebench} new ordinary --runtime ordinary EXPECT "ordinary runtime")
step("ordinary: configure" COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY ${project})
step("ordinary: build" COMMAND ${CMAKE_COMMAND} --build build WORKING_DIRECTORY ${project})
find_program(OBJDUMP i686-w64-mingw32-objdump REQUIRED)
step("ordinary: imports" COMMAND ${OBJDUMP} -p ${module} EXPECT "DLL Name: msvcrt.dll")
if(LOADS_ORDINARY)
    step("ordinary: validate" COMMAND ${gaugebench} validate ${module} --strictness 1)
    step("ordinary: render" COMMAND ${gaugebench} render ${module} ordinary --set airspeed=120 -o ${WORK_DIR}/ordinary.png)
    step("ordinary: the scenario" COMMAND ${gaugebench} run scenario.toml WORKING_DIRECTORY ${project})
endif()

# The guide's examples of each part are what these projects hold, so they compile as shown.
find_program(PYTHON3 python3 REQUIRED)
# docs/ci.md's job, unchanged, on each kind as `new` wrote it.
get_filename_component(docs ${GUIDE} DIRECTORY)
foreach(kind ${name} lamp knob combined)
    step("${kind}: the CI job of docs/ci.md" COMMAND ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/ci_recipe.py ${docs}/ci.md
                                                     ${WORK_DIR}/${kind} ${prefix}/bin)
    if(NOT EXISTS ${WORK_DIR}/${kind}/coverage-html/index.html)
        message(FATAL_ERROR "${kind}: the CI job wrote no coverage report")
    endif()
endforeach()

# The guide's examples of each part are what these projects hold, so they compile as shown.
step("the guide's examples" COMMAND ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/guide_examples.py ${GUIDE}
                                    ${WORK_DIR}/${name} ${WORK_DIR}/lamp ${WORK_DIR}/knob ${WORK_DIR}/combined)
