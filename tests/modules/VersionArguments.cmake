# add_gauge_module() refuses a module whose version resource would say what its call does
# not: every version field missing, empty or unusable is an error that names the field.
# Run with -DSOURCE_DIR=... -DWORK_DIR=... -P.
set(good COMPANY "A maker" COPYRIGHT "Copyright (C) the maker" DESCRIPTION "Gauges" PRODUCT "gauges" VERSION 1.2.3)

# Each case: the version arguments of the call, comma-separated; the error it must end with.
set(cases
    "DESCRIPTION,Gauges,PRODUCT,gauges,COPYRIGHT,c,VERSION,1.0.0|COMPANY is required"
    "COMPANY,A maker,DESCRIPTION,Gauges,PRODUCT,gauges,VERSION,1.0.0|COPYRIGHT is required"
    "COMPANY,A maker,COPYRIGHT,c,PRODUCT,gauges,VERSION,1.0.0|DESCRIPTION is required"
    "COMPANY,A maker,COPYRIGHT,c,DESCRIPTION,Gauges,VERSION,1.0.0|PRODUCT is required"
    "COMPANY,A maker,COPYRIGHT,c,DESCRIPTION,Gauges,PRODUCT,gauges|VERSION is required"
    "COMPANY,,COPYRIGHT,c,DESCRIPTION,Gauges,PRODUCT,gauges,VERSION,1.0.0|COMPANY is required"
    "COMPANY,A \"maker\",COPYRIGHT,c,DESCRIPTION,Gauges,PRODUCT,gauges,VERSION,1.0.0|COMPANY may not hold a quote"
    "COMPANY,A maker,COPYRIGHT,c,DESCRIPTION,Gau\\ges,PRODUCT,gauges,VERSION,1.0.0|DESCRIPTION may not hold a quote"
    "COMPANY,A maker,COPYRIGHT,c,DESCRIPTION,Gauges,PRODUCT,gauges,VERSION,1.0|is not major.minor.patch"
    "COMPANY,A maker,COPYRIGHT,c,DESCRIPTION,Gauges,PRODUCT,gauges,VERSION,1.0.0-beta|is not major.minor.patch")

file(MAKE_DIRECTORY ${WORK_DIR})
set(i 0)
foreach(case IN LISTS cases)
    string(REGEX REPLACE "^.*\\|" "" expected "${case}")
    string(REGEX REPLACE "\\|.*$" "" fields "${case}")
    string(REPLACE "," ";" parts "${fields}")
    set(arguments "")
    foreach(part IN LISTS parts)
        string(REPLACE "\\" "\\\\" part "${part}")
        string(REPLACE "\"" "\\\"" part "${part}")
        string(APPEND arguments " \"${part}\"")
    endforeach()
    set(script ${WORK_DIR}/case${i}.cmake)
    file(WRITE ${script} "include(${SOURCE_DIR}/cmake/GaugeModule.cmake)\n"
        "add_gauge_module(probe FILE_NAME probe IMAGE_BASE 0x10000000 DEF probe.def RC probe.rc"
        "${arguments} SOURCES probe.cpp)\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -P ${script} RESULT_VARIABLE failed ERROR_VARIABLE said)
    string(REGEX REPLACE "[ \n]+" " " said "${said}")
    if(failed EQUAL 0 OR NOT said MATCHES "add_gauge_module\\(probe\\): .*${expected}")
        message(FATAL_ERROR "case ${i} (${case}): expected an error with \"${expected}\", got: ${said}")
    endif()
    math(EXPR i "${i} + 1")
endforeach()

# The same call with every field given is accepted as far as the version goes.
string(REPLACE ";" "\" \"" given "${good}")
file(WRITE ${WORK_DIR}/good.cmake "include(${SOURCE_DIR}/cmake/GaugeModule.cmake)\n"
    "add_gauge_module(probe FILE_NAME probe IMAGE_BASE 0x10000000 DEF probe.def RC probe.rc"
    " \"${given}\" SOURCES probe.cpp)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK_DIR}/good.cmake RESULT_VARIABLE failed ERROR_VARIABLE said)
if(said MATCHES "COMPANY|COPYRIGHT|DESCRIPTION|PRODUCT|VERSION")
    message(FATAL_ERROR "a call with every version field was refused: ${said}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
