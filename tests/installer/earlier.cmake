# Builds the installer of an "earlier version" for the upgrade tests: version
# 1.0.0, carrying the program with the line "earlier build" appended, so a
# test can tell its program from the current one byte for byte.
#
#   cmake -DMAKENSIS=... -DPROGRAM=<veltrane-host.exe> -DMANIFESTS=<folder> -DOUTPUT=<setup.exe>
#         -DSTAGE=<work folder> -DBUILD_SCRIPT=installer/build.cmake -P earlier.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${STAGE})
set(program ${STAGE}/../veltrane-host-earlier.exe)
file(COPY_FILE ${PROGRAM} ${program})
file(APPEND ${program} "earlier build\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DMAKENSIS=${MAKENSIS} -DPROGRAM=${program} -DVERSION=1.0.0
          -DMANIFESTS=${MANIFESTS} -DOUTPUT=${OUTPUT} -DSTAGE=${STAGE} -P ${BUILD_SCRIPT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "earlier installer: build failed")
endif()
