# Builds the modules again in a fresh directory and compares them byte for byte with the
# ones in GAU_DIR. Run with -DSOURCE_DIR=... -DWORK_DIR=... -DGAU_DIR=... -P.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
        -DCMAKE_BUILD_TYPE=Release
        -DGAU_OUTPUT_DIR=${WORK_DIR}/gau
    OUTPUT_QUIET
    RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring the second module build failed")
endif()
execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target lorvic nozzle
    OUTPUT_QUIET
    RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "the second module build failed")
endif()
foreach(module lorvic.gau QVX_ZK8.nozzle.1.gau)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E compare_files ${GAU_DIR}/${module} ${WORK_DIR}/gau/${module}
        RESULT_VARIABLE different)
    if(NOT different EQUAL 0)
        message(FATAL_ERROR "${module} differs between two builds of the same sources")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
