# gaugebench --version, and `gaugebench new` refusing what it must not write: one line on
# stderr, exit code 2 (a bad argument), and nothing written.
#   cmake -DGAUGEBENCH=... -DVERSION=1.0.0 -DWORK_DIR=... -P cli_cases.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/taken)
file(WRITE ${WORK_DIR}/taken/notes.txt "mine\n")
file(WRITE ${WORK_DIR}/a-file "mine\n")

execute_process(COMMAND ${GAUGEBENCH} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out TIMEOUT 10)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "gaugebench ${VERSION}\n")
    message(FATAL_ERROR "--version: exit ${rc}, printed '${out}'")
endif()

# name | folder | the error line
set(cases
    "9lives|${WORK_DIR}/n1|bad module name '9lives': it must start with a letter"
    "two words|${WORK_DIR}/n2|bad module name 'two words': use letters, digits, '_', '.' and '-' only"
    "up/out|${WORK_DIR}/n3|bad module name 'up/out': use letters, digits, '_', '.' and '-' only"
    "quote\"d|${WORK_DIR}/n4|bad module name 'quote\"d': use letters, digits, '_', '.' and '-' only"
    "a2345678901234567890123456789012345678901234567890123456789012345|${WORK_DIR}/n5|it must be 1 to 64 characters long"
    "fine|${WORK_DIR}/taken|${WORK_DIR}/taken exists and is not empty"
    "fine|${WORK_DIR}/a-file|${WORK_DIR}/a-file exists and is not a folder")
# Names CMake refuses as a target (the generators' own, and testing's and packaging's).
foreach(reserved all ALL_BUILD help install INSTALL preinstall clean edit_cache rebuild_cache ZERO_CHECK
                 test RUN_TESTS package PACKAGE package_source)
    list(APPEND cases "${reserved}|${WORK_DIR}/r-${reserved}|bad module name '${reserved}': CMake reserves it as a target name")
endforeach()
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 dir)
    list(GET fields 2 expected)
    execute_process(COMMAND ${GAUGEBENCH} new ${name} ${dir}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
    string(FIND "${err}" "${expected}" at)
    string(REGEX MATCHALL "\n" lines "${err}")
    list(LENGTH lines lineCount)
    if(NOT rc EQUAL 2 OR at EQUAL -1 OR NOT lineCount EQUAL 1)
        message(FATAL_ERROR "new '${name}' ${dir}: exit ${rc}, stderr '${err}', expected one line with '${expected}'")
    endif()
endforeach()

# A runtime `new` does not know: one line naming the runtimes, nothing written.
execute_process(COMMAND ${GAUGEBENCH} new fine ${WORK_DIR}/n6 --runtime static
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 10)
if(NOT rc EQUAL 2 OR NOT err STREQUAL "gaugebench new: unknown runtime 'static' (runtimes: freestanding, ordinary)\n"
   OR EXISTS ${WORK_DIR}/n6)
    message(FATAL_ERROR "new --runtime static: exit ${rc}, stderr '${err}'")
endif()

file(GLOB reservedDirs ${WORK_DIR}/r-*)
if(reservedDirs)
    message(FATAL_ERROR "new wrote ${reservedDirs} for a name CMake reserves")
endif()
foreach(n n1 n2 n3 n4 n5)
    if(EXISTS ${WORK_DIR}/${n})
        message(FATAL_ERROR "new wrote ${WORK_DIR}/${n} for a name it refused")
    endif()
endforeach()
file(GLOB kept RELATIVE ${WORK_DIR}/taken ${WORK_DIR}/taken/*)
file(READ ${WORK_DIR}/a-file kept2)
if(NOT kept STREQUAL "notes.txt" OR NOT kept2 STREQUAL "mine\n")
    message(FATAL_ERROR "new changed a folder or file it refused: ${kept}")
endif()
