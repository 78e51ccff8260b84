# Builds the Windows Installer package (installer/veltrane-host.wxs) from a
# built veltrane-host.exe and the host manifests of a machine-wide
# installation; the build's `msi` target runs it (cmake/installer.cmake), and
# so do the tests for a package of another version.
#
#   cmake -DWIXL=<wixl> -DMSIBUILD=<msibuild> -DPROGRAM=<veltrane-host.exe> -DVERSION=<x.y.z>
#         -DMANIFESTS=<folder of chrome-host-manifest.json, firefox-host-manifest.json>
#         -DUPGRADE_CODE=<GUID> -DOUTPUT=<veltrane-host-x.y.z-x64.msi> -DSTAGE=<work folder>
#         -P installer/msi.cmake
#
# The codes are derived, not drawn: the ProductCode from the UpgradeCode and
# the version (one per version, as major upgrades want), the PackageCode
# from the version and the packed files (one per package). wixl draws a
# PackageCode of its own; msibuild puts ours in its place. The packed files'
# times and the summary's "created" and "last saved" times (which wixl and
# msibuild set to now) are the source's date, SOURCE_DATE_EPOCH by
# scripts/source-date, so the same source gives the same bytes.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
installer_require(msi WIXL MSIBUILD PROGRAM VERSION MANIFESTS UPGRADE_CODE OUTPUT STAGE)
installer_stage()

execute_process(
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/source-date msi
  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "msi: no SOURCE_DATE_EPOCH")
endif()
# The cabinet keeps the files' times.
execute_process(
  COMMAND touch -d @${epoch} veltrane-host.exe chrome-host-manifest.json firefox-host-manifest.json
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "msi: cannot set the files' times to SOURCE_DATE_EPOCH")
endif()

set(content "${VERSION}")
foreach(f veltrane-host.exe chrome-host-manifest.json firefox-host-manifest.json)
  file(SHA256 ${STAGE}/${f} hash)
  string(APPEND content " ${f}=${hash}")
endforeach()
string(UUID product_code NAMESPACE ${UPGRADE_CODE} NAME "ProductCode ${VERSION}" TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${UPGRADE_CODE} NAME "PackageCode ${content}" TYPE SHA1 UPPER)

# wixl takes the files' Source relative to the folder it runs in.
file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D UpgradeCode=${UPGRADE_CODE} -D ProductCode=${product_code}
          -o ${OUTPUT} ${CMAKE_CURRENT_LIST_DIR}/veltrane-host.wxs
  WORKING_DIRECTORY ${STAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
# wixl warns on stderr and may still exit 0: any word from it is a fault.
if(NOT result EQUAL 0 OR NOT EXISTS ${OUTPUT} OR out)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "msi: wixl failed:\n${out}")
endif()
execute_process(
  COMMAND ${MSIBUILD} ${OUTPUT} -s "Veltrane ${VERSION}" Sorvani "x64;1033" "{${package_code}}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "msi: msibuild could not set the PackageCode")
endif()

# The summary's times are those of the run until set here.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/msi-dates ${OUTPUT} ${epoch} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "msi: cannot set the summary's times to SOURCE_DATE_EPOCH")
endif()
