# Builds the Windows installer from a built veltrane-host.exe and the host
# manifests of a machine-wide installation; the build's `installer` target
# runs it (cmake/installer.cmake), and so can a test.
#
#   cmake -DMAKENSIS=<makensis> -DPROGRAM=<veltrane-host.exe> -DVERSION=<x.y.z>
#         -DMANIFESTS=<folder of chrome-host-manifest.json, firefox-host-manifest.json>
#         -DOUTPUT=<veltrane-host-x.y.z-setup.exe> -DSTAGE=<work folder>
#         -P installer/build.cmake
#
# The program and the manifests are copied to STAGE and packed from there as
# they are: the build has signed the program already when it is to be signed.
# With VELTRANE_SIGN_PE in the environment (installer/sign.cmake), the
# uninstaller and the installer are signed as makensis makes them; without it
# they are not.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
installer_require(installer MAKENSIS PROGRAM VERSION MANIFESTS OUTPUT STAGE)
installer_stage()

set(defines -DVERSION=${VERSION} -DPROGRAM=${STAGE}/veltrane-host.exe -DMANIFESTS=${STAGE} -DOUTFILE=${OUTPUT})
if(NOT "$ENV{VELTRANE_SIGN_PE}" STREQUAL "")
  # The uninstaller and the installer, each when makensis has made it (%1).
  set(sign "\"${CMAKE_COMMAND}\" \"-DFILE=%1\" -P \"${CMAKE_CURRENT_LIST_DIR}/sign.cmake\"")
  list(APPEND defines "-DSIGN=${sign}")
endif()

file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${MAKENSIS} -WX -V2 -NOCD ${defines} ${CMAKE_CURRENT_LIST_DIR}/veltrane-host.nsi
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "installer: makensis failed")
endif()
