# The Debian package as scripts/package.sh makes it: lintian finds no error in it, and it holds
# every doc of docs/, the man page gzipped where Debian puts it, a machine-readable copyright
# file and a changelog.Debian.gz whose first entry is the package's version, with gaugebench
# and the built-in panel's modules.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P package.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what}: exit ${rc}\n${out}\n${err}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

find_program(CPACK cpack REQUIRED)
find_program(LINTIAN lintian REQUIRED)
run("cpack" ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack
    -D CPACK_OUTPUT_FILE_PREFIX=${WORK_DIR})
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack wrote ${count} packages in ${WORK_DIR}: ${debs}")
endif()

# No error (warnings and notes may stand); --fail-on error makes an error the exit status too.
execute_process(COMMAND ${LINTIAN} --fail-on error ${debs} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 240)
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian: exit ${rc}\n${out}\n${err}")
endif()

run("dpkg-deb -c" dpkg-deb -c ${debs})
set(contents "${output}")
file(GLOB docs RELATIVE ${SOURCE_DIR}/docs ${SOURCE_DIR}/docs/*.md)
set(wanted usr/bin/gaugebench usr/share/man/man1/gaugebench.1.gz usr/share/doc/gaugekit/copyright
           usr/share/doc/gaugekit/changelog.Debian.gz usr/share/gaugekit/gau/lorvic.gau
           usr/share/gaugekit/gau/QVX_ZK8.nozzle.1.gau usr/share/gaugekit/cmake/GaugeKitConfig.cmake)
foreach(doc IN LISTS docs)
    list(APPEND wanted usr/share/doc/gaugekit/${doc})
endforeach()
foreach(path IN LISTS wanted)
    string(FIND "${contents}" " ./${path}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the package does not hold /${path}:\n${contents}")
    endif()
endforeach()

run("dpkg-deb -x" dpkg-deb -x ${debs} ${WORK_DIR}/root)
run("dpkg-deb -f" dpkg-deb -f ${debs} Version)
string(STRIP "${output}" version)
file(STRINGS ${WORK_DIR}/root/usr/share/doc/gaugekit/copyright format LIMIT_COUNT 1)
if(NOT format STREQUAL "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    message(FATAL_ERROR "the copyright file is not machine-readable: it starts '${format}'")
endif()
run("gunzip the changelog" gzip -dc ${WORK_DIR}/root/usr/share/doc/gaugekit/changelog.Debian.gz)
string(REGEX MATCH "^[^\n]*" entry "${output}")
if(NOT entry MATCHES "^gaugekit \\(${version}\\) ")
    message(FATAL_ERROR "the changelog's first entry '${entry}' is not the package's version ${version}")
endif()
run("gunzip the man page" gzip -dc ${WORK_DIR}/root/usr/share/man/man1/gaugebench.1.gz)
if(NOT output MATCHES "^\\.TH GAUGEBENCH 1")
    message(FATAL_ERROR "usr/share/man/man1/gaugebench.1.gz is not the man page")
endif()
