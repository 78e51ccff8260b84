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
          -DOUTPUT=${VELTRANE_SETUP}
          -DSTAGE=${CMAKE_BINARY_DIR}/installer
          -P ${CMAKE_SOURCE_DIR}/installer/build.cmake
  DEPENDS veltrane-host
          ${CMAKE_SOURCE_DIR}/installer/veltrane-host.nsi
          ${CMAKE_SOURCE_DIR}/installer/build.cmake
          ${CMAKE_SOURCE_DIR}/installer/sign.cmake
  COMMENT "Packing ${VELTRANE_SETUP}"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${VELTRANE_SETUP})

# The installer's tests, under Wine like the other tests of this build.
# test_installer installs, upgrades from an earlier build of the installer
# (version 1.0.0, its program marked by bytes after the image, which Windows
# ignores), fails half-way and uninstalls; signing-test signs it with a
# throw-away certificate. Both change the same per-user registry keys of the
# prefix, so they never run at the same time.
if(VELTRANE_TESTS)
  set(earlier ${CMAKE_BINARY_DIR}/installer-tests/veltrane-host-1.0.0-setup.exe)
  add_custom_command(
    OUTPUT ${earlier}
    COMMAND ${CMAKE_COMMAND}
            -DMAKENSIS=${VELTRANE_MAKENSIS}
            -DPROGRAM=$<TARGET_FILE:veltrane-host>
            -DOUTPUT=${earlier}
            -DSTAGE=${CMAKE_BINARY_DIR}/installer-tests/stage
            -DBUILD_SCRIPT=${CMAKE_SOURCE_DIR}/installer/build.cmake
            -P ${CMAKE_SOURCE_DIR}/tests/installer/earlier.cmake
    DEPENDS veltrane-host
            ${CMAKE_SOURCE_DIR}/installer/veltrane-host.nsi
            ${CMAKE_SOURCE_DIR}/installer/build.cmake
            ${CMAKE_SOURCE_DIR}/tests/installer/earlier.cmake
    COMMENT "Packing the earlier installer for the installer's tests"
    VERBATIM)
  add_custom_target(installer_earlier DEPENDS ${earlier})
  veltrane_test(installer LIBS veltrane_platform NEEDS_PROGRAM)
  add_dependencies(test_installer installer installer_earlier test_install)
  target_compile_definitions(test_installer PRIVATE VELTRANE_VERSION="${PROJECT_VERSION}")
  add_test(NAME installer_signing
           COMMAND ${CMAKE_SOURCE_DIR}/tests/installer/signing-test ${CMAKE_BINARY_DIR})
  set_tests_properties(installer installer_signing PROPERTIES RESOURCE_LOCK wine_user_registry)
endif()
