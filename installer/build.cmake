# Builds the Windows installer from a built veltrane-host.exe and the host
# manifests of a machine-wide installation; the build's `installer` target
# runs it (cmake/installer.cmake), and so can a test.
#
#   cmake -DMAKENSIS=<makensis> -DPROGRAM=<veltrane-host.exe> -DVERSION=<x.y.z>
#         -DMANIFESTS=<folder of chrome-host-manifest.json, firefox-host-manifest.json>
#         -DOUTPUT=<veltrane-host-x.y.z-setup.exe> -DSTAGE=<work folder>
#         [-DSIGN_CERT=<certificate> -DSIGN_KEY=<key> [-DSIGN_TIMESTAMP=<url>]]
#         -P installer/build.cmake
#
# The program and the manifests are copied to STAGE and packed from there. With SIGN_CERT and
# SIGN_KEY, that copy, the installer and the uninstaller it carries are
# signed (Authenticode, SHA-256, osslsigncode); without them nothing is.
cmake_minimum_required(VERSION 3.25)

foreach(var MAKENSIS PROGRAM VERSION MANIFESTS OUTPUT STAGE)
  if(NOT ${var})
    message(FATAL_ERROR "installer: ${var} is not set")
  endif()
endforeach()
if((SIGN_CERT AND NOT SIGN_KEY) OR (SIGN_KEY AND NOT SIGN_CERT))
  message(FATAL_ERROR "installer: signing needs both a certificate and a key")
endif()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY_FILE ${PROGRAM} ${STAGE}/veltrane-host.exe)
file(COPY ${MANIFESTS}/chrome-host-manifest.json ${MANIFESTS}/firefox-host-manifest.json DESTINATION ${STAGE})

set(defines -DVERSION=${VERSION} -DPROGRAM=${STAGE}/veltrane-host.exe -DMANIFESTS=${STAGE} -DOUTFILE=${OUTPUT})
if(SIGN_CERT)
  # One command signs every file: the program now, the uninstaller and the
  # installer when makensis has made them (%1 is the file).
  set(sign "\"${CMAKE_COMMAND}\" \"-DCERT=${SIGN_CERT}\" \"-DKEY=${SIGN_KEY}\"")
  string(APPEND sign " \"-DTIMESTAMP=${SIGN_TIMESTAMP}\" \"-DFILE=%1\"")
  string(APPEND sign " -P \"${CMAKE_CURRENT_LIST_DIR}/sign.cmake\"")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCERT=${SIGN_CERT} -DKEY=${SIGN_KEY} -DTIMESTAMP=${SIGN_TIMESTAMP}
            -DFILE=${STAGE}/veltrane-host.exe -P ${CMAKE_CURRENT_LIST_DIR}/sign.cmake
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "installer: signing ${STAGE}/veltrane-host.exe failed")
  endif()
  list(APPEND defines "-DSIGN=${sign}")
endif()

file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${MAKENSIS} -WX -V2 -NOCD ${defines} ${CMAKE_CURRENT_LIST_DIR}/veltrane-host.nsi
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "installer: makensis failed")
endif()
