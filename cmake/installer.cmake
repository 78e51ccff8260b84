# The Windows installer: installer/veltrane-host.nsi packed by makensis (NSIS
# 3, Debian package nsis) around the veltrane-host.exe of this build, as
# veltrane-host-<version>-setup.exe in the build folder. Part of the build;
# alone:
#
#   cmake --build --preset windows --target installer
#
# Signing (Authenticode) of the program, before anything packs it, of the
# installer and of its uninstaller: the command in the environment variable
# VELTRANE_SIGN_PE when the build runs (installer/sign.cmake); without it
# nothing is signed.
if(NOT WIN32)
  return()
endif()

find_program(VELTRANE_MAKENSIS makensis DOC "makensis of NSIS 3 (Debian package nsis)")
# The program is signed as soon as it is linked: whatever packs it carries
# the signed one.
add_custom_command(TARGET veltrane-host POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:veltrane-host> -P ${CMAKE_SOURCE_DIR}/installer/sign.cmake
  VERBATIM)

# The host manifests of a machine-wide installation, written by the program's
# own manifest code (run under Wine): their "path" is the program's file
# name, which the browsers take relative to the manifest's folder, so they
# serve wherever the installation is.
add_executable(write_manifest EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/write_manifest.cpp)
target_link_libraries(write_manifest PRIVATE veltrane_install)
set(VELTRANE_MANIFESTS ${CMAKE_BINARY_DIR}/manifests)
file(MAKE_DIRECTORY ${VELTRANE_MANIFESTS})
foreach(kind chrome firefox)
  add_custom_command(
    OUTPUT ${VELTRANE_MANIFESTS}/${kind}-host-manifest.json
    COMMAND write_manifest ${kind} veltrane-host.exe ${kind}-host-manifest.json
    WORKING_DIRECTORY ${VELTRANE_MANIFESTS}
    DEPENDS write_manifest
    VERBATIM)
  list(APPEND manifests ${VELTRANE_MANIFESTS}/${kind}-host-manifest.json)
endforeach()
add_custom_target(manifests DEPENDS ${manifests})

include(${CMAKE_SOURCE_DIR}/cmake/msi.cmake)

set(VELTRANE_SETUP ${CMAKE_BINARY_DIR}/veltrane-host-${PROJECT_VERSION}-setup.exe)
if(NOT VELTRANE_MAKENSIS)
  message(WARNING "makensis not found (Debian package nsis; scripts/bootstrap installs it): no installer")
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo "makensis not found (Debian package nsis)"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

add_custom_command(
  OUTPUT ${VELTRANE_SETUP}
  COMMAND ${CMAKE_COMMAND}
          -DMAKENSIS=${VELTRANE_MAKENSIS}
          -DPROGRAM=$<TARGET_FILE:veltrane-host>
          -DVERSION=${PROJECT_VERSION}
          -DMANIFESTS=${VELTRANE_MANIFESTS}
          -DOUTPUT=${VELTRANE_SETUP}
          -DSTAGE=${CMAKE_BINARY_DIR}/installer
          -P ${CMAKE_SOURCE_DIR}/installer/build.cmake
  DEPENDS veltrane-host ${manifests}
          ${CMAKE_SOURCE_DIR}/installer/veltrane-host.nsi
          ${CMAKE_SOURCE_DIR}/installer/build.cmake
          ${CMAKE_SOURCE_DIR}/installer/stage.cmake
          ${CMAKE_SOURCE_DIR}/installer/sign.cmake
  COMMENT "Packing ${VELTRANE_SETUP}"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${VELTRANE_SETUP})
include(${CMAKE_SOURCE_DIR}/cmake/winget.cmake)

# The installer's tests, under Wine like the other tests of this build.
# test_installer installs, upgrades from an earlier build of the installer
# (version 1.0.0, its program marked by bytes after the image, which Windows
# ignores), fails half-way and uninstalls, per user and for all users, and
# does the same with the MSI and an MSI of that earlier build; signing-test
# signs it with a throw-away certificate. Both change the same registry keys
# of the prefix, so they never run at the same time.
if(VELTRANE_TESTS)
  set(earlier ${CMAKE_BINARY_DIR}/installer-tests/veltrane-host-1.0.0-setup.exe)
  set(earlier_program ${CMAKE_BINARY_DIR}/installer-tests/veltrane-host-earlier.exe)
  add_custom_command(
    OUTPUT ${earlier}
    BYPRODUCTS ${earlier_program}
    COMMAND ${CMAKE_COMMAND}
            -DMAKENSIS=${VELTRANE_MAKENSIS}
            -DPROGRAM=$<TARGET_FILE:veltrane-host>
            -DMANIFESTS=${VELTRANE_MANIFESTS}
            -DOUTPUT=${earlier}
            -DSTAGE=${CMAKE_BINARY_DIR}/installer-tests/stage
            -DBUILD_SCRIPT=${CMAKE_SOURCE_DIR}/installer/build.cmake
            -P ${CMAKE_SOURCE_DIR}/tests/installer/earlier.cmake
    DEPENDS veltrane-host ${manifests}
            ${CMAKE_SOURCE_DIR}/installer/veltrane-host.nsi
            ${CMAKE_SOURCE_DIR}/installer/build.cmake
            ${CMAKE_SOURCE_DIR}/installer/stage.cmake
            ${CMAKE_SOURCE_DIR}/tests/installer/earlier.cmake
    COMMENT "Packing the earlier installer for the installer's tests"
    VERBATIM)
  add_custom_target(installer_earlier DEPENDS ${earlier})
  set(earlier_msi ${CMAKE_BINARY_DIR}/installer-tests/veltrane-host-1.0.0-x64.msi)
  if(COMMAND veltrane_msi)
    veltrane_msi(${earlier_msi} ${earlier_program} 1.0.0 ${CMAKE_BINARY_DIR}/installer-tests/msi-stage)
  endif()
  add_custom_target(msi_earlier DEPENDS ${earlier_msi})
  veltrane_test(installer LIBS veltrane_platform nlohmann_json::nlohmann_json -lversion -lmsi NEEDS_PROGRAM)
  add_dependencies(test_installer installer installer_earlier msi msi_earlier test_install)
  target_compile_definitions(test_installer PRIVATE VELTRANE_VERSION="${PROJECT_VERSION}")
  add_test(NAME installer_signing
           COMMAND ${CMAKE_SOURCE_DIR}/tests/installer/signing-test ${CMAKE_BINARY_DIR})
  if(TARGET winget)
    add_test(NAME installer_winget
             COMMAND ${CMAKE_SOURCE_DIR}/tests/installer/winget-test ${CMAKE_BINARY_DIR})
  endif()
  set_tests_properties(installer installer_signing PROPERTIES RESOURCE_LOCK wine_user_registry)
endif()
