# A freestanding kit module with a global object whose constructor does work fails to link,
# with the kit's message saying why (no runtime runs it), rather than linking with the
# constructor dropped; the same source with RUNTIME ordinary links, its constructor in the
# runtime's list. And a source compiled below C++20 stops at the frame's own #error.
#   cmake -DSOURCE_DIR=<the tree> -DWORK_DIR=... -P constructor.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)

function(run what)
    cmake_parse_arguments(PARSE_ARGV 1 R "" "" "COMMAND")
    execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
    set(rc ${rc} PARENT_SCOPE)
    string(REGEX REPLACE "[ \n]+" " " said "${out} ${err}")
    set(said "${said}" PARENT_SCOPE)
endfunction()

run("configure" COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/constructor -B ${build}
                        --toolchain ${SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
                        -DGaugeKit_DIR=${SOURCE_DIR}/cmake -DCMAKE_BUILD_TYPE=Release)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure: exit ${rc}: ${said}")
endif()

run("freestanding" COMMAND ${CMAKE_COMMAND} --build ${build} --target constructed)
if(rc EQUAL 0 OR NOT said MATCHES "a freestanding gauge module runs no constructors: .* RUNTIME ordinary")
    message(FATAL_ERROR "the freestanding module with a constructor did not fail saying why (exit ${rc}): ${said}")
endif()
if(EXISTS ${build}/constructed.gau)
    message(FATAL_ERROR "the freestanding module with a constructor was written")
endif()

run("ordinary" COMMAND ${CMAKE_COMMAND} --build ${build} --target constructed_ordinary)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the same source with RUNTIME ordinary did not build (exit ${rc}): ${said}")
endif()
find_program(OBJDUMP i686-w64-mingw32-objdump REQUIRED)
run("imports" COMMAND ${OBJDUMP} -p ${build}/constructed_ordinary.gau)
if(NOT said MATCHES "DLL Name: msvcrt.dll" OR NOT said MATCHES "_initterm")
    message(FATAL_ERROR "the ordinary module does not import the runtime's startup: ${said}")
endif()

find_program(CXX i686-w64-mingw32-g++ REQUIRED)
file(WRITE ${WORK_DIR}/old.cpp "#include \"GaugeKit.h\"\n")
run("C++17" COMMAND ${CXX} -std=c++17 -fsyntax-only -I${SOURCE_DIR}/frame ${WORK_DIR}/old.cpp)
if(rc EQUAL 0 OR NOT said MATCHES "error: #error \"the gauge frame's headers need C\\+\\+20")
    message(FATAL_ERROR "GaugeKit.h below C++20 did not stop at the frame's #error (exit ${rc}): ${said}")
endif()
