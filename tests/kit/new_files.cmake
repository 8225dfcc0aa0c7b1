# What `gaugebench new` writes beside the sources, for every kind: a panel whose [variables]
# start each variable of the project's own variables file (by its name, inside its range), and
# a .gitignore that keeps the builds, what a run leaves beside a golden that does not hold
# (NAME.actual.png, NAME.diff.png) and coverage tracefiles out of the repository, and the
# project's own files in.
#   cmake -DGAUGEBENCH=... -DWORK_DIR=... -P new_files.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# kind | the panel's [variables] lines, each after a |
set(kinds
    "needle|airspeed = 125"
    "lamp|warning = 1"
    "knob|selector = 2"
    "combined|airspeed = 125|warning = 1")
foreach(case IN LISTS kinds)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 kind)
    list(SUBLIST fields 1 -1 expected)
    set(project ${WORK_DIR}/${kind})
    execute_process(COMMAND ${GAUGEBENCH} new ${kind} ${project} --kind ${kind}
                    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET TIMEOUT 10)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "new --kind ${kind}: exit ${rc}\n${err}")
    endif()
    # The names variables.toml gives its variables, in its order.
    file(STRINGS ${project}/variables.toml nameLines REGEX "^name = \"")
    set(names "")
    foreach(line IN LISTS nameLines)
        string(REGEX REPLACE "^name = \"([^\"]+)\".*" "\\1" name "${line}")
        list(APPEND names ${name})
    endforeach()
    # The panel's [variables] section, up to the next section.
    file(READ ${project}/panel.toml panel)
    string(REGEX REPLACE ".*\n\\[variables\\][^\n]*\n" "" section "${panel}")
    string(REGEX REPLACE "\n\\[.*" "" section "${section}")
    string(REGEX MATCHALL "[^\n]+" lines "${section}")
    set(started "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE " = .*" "" name "${line}")
        list(APPEND started ${name})
    endforeach()
    if(NOT lines STREQUAL expected OR NOT started STREQUAL names OR names STREQUAL "")
        message(FATAL_ERROR "${kind}: the panel starts '${lines}' (expected '${expected}'); "
                            "variables.toml describes '${names}':\n${panel}")
    endif()
endforeach()

find_program(GIT git REQUIRED)
set(project ${WORK_DIR}/needle)
execute_process(COMMAND ${GIT} init -q ${project} COMMAND_ERROR_IS_FATAL ANY)
foreach(path build/needle.gau build-debug/needle.gau goldens/needle.actual.png needle.diff.png
             validate.info scenario.info coverage-html/index.html)
    execute_process(COMMAND ${GIT} -C ${project} check-ignore -q ${path} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "the project's .gitignore does not ignore ${path}")
    endif()
endforeach()
foreach(path needle.cpp panel.toml scenario.toml variables.toml dial.toml goldens/needle.png .gitignore)
    execute_process(COMMAND ${GIT} -C ${project} check-ignore -q ${path} RESULT_VARIABLE rc)
    if(rc EQUAL 0)
        message(FATAL_ERROR "the project's .gitignore ignores its own ${path}")
    endif()
endforeach()
