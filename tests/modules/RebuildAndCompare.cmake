# Builds the modules again in a fresh directory and compares them byte for byte with the
# ones in GAU_DIR. Run with -DSOURCE_DIR=... -DWORK_DIR=... -DGAU_DIR=... -P.
#   -DDEBUG_INFO=OFF  builds without debug information: the modules (and the test fixtures)
#                     must still be the same bytes, and no debug file is written;
#   otherwise         the debug files must be the same bytes too.
if(NOT DEFINED DEBUG_INFO)
    set(DEBUG_INFO ON)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
        -DCMAKE_BUILD_TYPE=Release
        -DGAU_OUTPUT_DIR=${WORK_DIR}/gau
        -DGAUGE_DEBUG_INFO=${DEBUG_INFO}
    OUTPUT_QUIET
    RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the second module build failed")
endif()
set(targets lorvic nozzle)
set(files lorvic.gau QVX_ZK8.nozzle.1.gau)
if(DEBUG_INFO)
    list(APPEND files lorvic.gau.debug QVX_ZK8.nozzle.1.gau.debug)
else()
    list(APPEND targets good fault_record_write)
    list(APPEND files fixtures/good.dll fixtures/fault_record_write.dll)
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target ${targets}
    OUTPUT_QUIET
    RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "the second module build failed")
endif()
foreach(module IN LISTS files)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E compare_files ${GAU_DIR}/${module} ${WORK_DIR}/gau/${module}
        RESULT_VARIABLE different)
    if(NOT different EQUAL 0)
        if(DEBUG_INFO)
            message(FATAL_ERROR "${module} differs between two builds of the same sources")
        else()
            message(FATAL_ERROR "${module} built without debug information differs from the one built with it")
        endif()
    endif()
endforeach()
if(NOT DEBUG_INFO)
    file(GLOB_RECURSE debug_files ${WORK_DIR}/gau/*.debug)
    if(debug_files)
        message(FATAL_ERROR "a build without debug information wrote ${debug_files}")
    endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
