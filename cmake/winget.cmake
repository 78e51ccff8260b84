# The winget manifests of this version (packaging/winget/*.yaml.in filled
# in with the installers' hashes and the MSI's ProductCode) in
# build/windows/winget/. Part of the build; alone:
#
#   cmake --build --preset windows --target winget
#
# Included by cmake/installer.cmake once the installer and the MSI are
# targets. VELTRANE_RELEASE_URL is where the release's files are published.
set(VELTRANE_RELEASE_URL "https://downloads.sorvani.com/veltrane/${PROJECT_VERSION}" CACHE STRING
    "Folder URL of the released installers, for the winget manifests")
find_program(VELTRANE_MSIINFO msiinfo DOC "msiinfo of msitools (Debian package msitools)")
if(NOT COMMAND veltrane_msi OR NOT VELTRANE_MSIINFO)
  return()
endif()

set(VELTRANE_WINGET ${CMAKE_BINARY_DIR}/winget)
set(templates)
foreach(name Sorvani.Veltrane Sorvani.Veltrane.installer Sorvani.Veltrane.locale.en-US)
  list(APPEND templates ${CMAKE_SOURCE_DIR}/packaging/winget/${name}.yaml.in)
endforeach()
add_custom_command(
  OUTPUT ${VELTRANE_WINGET}/Sorvani.Veltrane.installer.yaml
  COMMAND ${CMAKE_COMMAND}
          -DSETUP=${VELTRANE_SETUP}
          -DMSI=${VELTRANE_MSI}
          -DMSIINFO=${VELTRANE_MSIINFO}
          -DVERSION=${PROJECT_VERSION}
          -DUPGRADE_CODE=${VELTRANE_MSI_UPGRADE_CODE}
          -DURL=${VELTRANE_RELEASE_URL}
          -DOUTPUT=${VELTRANE_WINGET}
          -P ${CMAKE_SOURCE_DIR}/packaging/winget/write.cmake
  DEPENDS ${VELTRANE_SETUP} ${VELTRANE_MSI} ${templates} ${CMAKE_SOURCE_DIR}/packaging/winget/write.cmake
  COMMENT "Writing the winget manifests"
  VERBATIM)
add_custom_target(winget ALL DEPENDS ${VELTRANE_WINGET}/Sorvani.Veltrane.installer.yaml)
