# The Windows Installer package: installer/veltrane-host.wxs built by wixl
# (msitools; Debian packages wixl and msitools) around the veltrane-host.exe
# of this build and the machine-wide host manifests, as
# veltrane-host-<version>-x64.msi in the build folder. Part of the build;
# alone:
#
#   cmake --build --preset windows --target msi
#
# Included by cmake/installer.cmake, which has made the manifests.
find_program(VELTRANE_WIXL wixl DOC "wixl of msitools (Debian package wixl)")
find_program(VELTRANE_MSIBUILD msibuild DOC "msibuild of msitools (Debian package msitools)")
# The package's UpgradeCode: the same for every version, for ever.
set(VELTRANE_MSI_UPGRADE_CODE 6F3B2D4E-8A51-4C7E-9B0D-2E5A7C1F4B93)

set(VELTRANE_MSI ${CMAKE_BINARY_DIR}/veltrane-host-${PROJECT_VERSION}-x64.msi)
if(NOT VELTRANE_WIXL OR NOT VELTRANE_MSIBUILD)
  message(WARNING "wixl or msibuild not found (Debian packages wixl, msitools; scripts/bootstrap installs them): no MSI")
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E echo "wixl or msibuild not found (Debian packages wixl, msitools)"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

# veltrane_msi(<output> <program> <version> <stage> [<what the program comes from>...]):
# the command that packs one.
function(veltrane_msi output program version stage)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
            -DWIXL=${VELTRANE_WIXL}
            -DMSIBUILD=${VELTRANE_MSIBUILD}
            -DPROGRAM=${program}
            -DVERSION=${version}
            -DMANIFESTS=${VELTRANE_MANIFESTS}
            -DUPGRADE_CODE=${VELTRANE_MSI_UPGRADE_CODE}
            -DOUTPUT=${output}
            -DSTAGE=${stage}
            -P ${CMAKE_SOURCE_DIR}/installer/msi.cmake
    DEPENDS ${program} ${ARGN} ${manifests}
            ${CMAKE_SOURCE_DIR}/installer/veltrane-host.wxs
            ${CMAKE_SOURCE_DIR}/installer/msi.cmake
            ${CMAKE_SOURCE_DIR}/installer/stage.cmake
            ${CMAKE_SOURCE_DIR}/installer/msi-dates
            ${CMAKE_SOURCE_DIR}/scripts/source-date
    COMMENT "Packing ${output}"
    VERBATIM)
endfunction()

veltrane_msi(${VELTRANE_MSI} $<TARGET_FILE:veltrane-host> ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/msi
             veltrane-host)
add_custom_target(msi ALL DEPENDS ${VELTRANE_MSI})
