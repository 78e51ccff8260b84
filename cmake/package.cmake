# The Debian package, veltrane-host_<version>_amd64.deb, made by cpack in a
# Release build (scripts/deb builds, lints and installs it):
#   /usr/lib/veltrane-host/veltrane-host      the program
#   /etc/opt/chrome/native-messaging-hosts/    system-wide host manifests for
#   /etc/chromium/native-messaging-hosts/      Google Chrome, Chromium,
#   /etc/opt/edge/native-messaging-hosts/      Microsoft Edge
#   /usr/lib/mozilla/native-messaging-hosts/   and Firefox
# The manifests are written by the program's own manifest code
# (tools/write_manifest.cpp), pointing at the installed program.
#
# The arm64 build (preset linux-arm64) makes veltrane-host_<version>_arm64.deb
# the same way (scripts/deb arm64 works out its Depends). The RPM,
# veltrane-host-<version>-1.x86_64.rpm (cpack -G RPM, scripts/rpm), has the
# same files and Firefox's 64-bit folder /usr/lib64/mozilla/native-messaging-hosts/
# too, but not the Debian ones (changelog, copyright, lintian overrides):
# install component `debian` is the .deb's own, `rpm` the RPM's own
# (cmake/package-components.cmake).
if(WIN32)
  return()
endif()

set(VELTRANE_PACKAGE_DIR lib/veltrane-host)
set(VELTRANE_PACKAGE_PROGRAM /usr/${VELTRANE_PACKAGE_DIR}/veltrane-host)
set(VELTRANE_HOST_MANIFEST com.sorvani.veltrane.json)
set(manifests ${CMAKE_BINARY_DIR}/package)

add_executable(write_manifest EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/write_manifest.cpp)
target_link_libraries(write_manifest PRIVATE veltrane_install)

foreach(kind chrome firefox)
  add_custom_command(
    OUTPUT ${manifests}/${kind}/${VELTRANE_HOST_MANIFEST}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${manifests}/${kind}
    COMMAND write_manifest ${kind} ${VELTRANE_PACKAGE_PROGRAM}
            ${manifests}/${kind}/${VELTRANE_HOST_MANIFEST}
    DEPENDS write_manifest
    VERBATIM)
endforeach()
# The changelog as Debian wants it: gzip -9, without a time stamp.
add_custom_command(
  OUTPUT ${manifests}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${manifests}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
add_custom_target(package_files ALL DEPENDS
  ${manifests}/chrome/${VELTRANE_HOST_MANIFEST}
  ${manifests}/firefox/${VELTRANE_HOST_MANIFEST}
  ${manifests}/changelog.gz)

install(TARGETS veltrane-host RUNTIME DESTINATION ${VELTRANE_PACKAGE_DIR})
set(conffiles "")
foreach(dir /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
            /etc/opt/edge/native-messaging-hosts)
  install(FILES ${manifests}/chrome/${VELTRANE_HOST_MANIFEST} DESTINATION ${dir})
  string(APPEND conffiles "${dir}/${VELTRANE_HOST_MANIFEST}\n")
endforeach()
install(FILES ${manifests}/firefox/${VELTRANE_HOST_MANIFEST}
        DESTINATION lib/mozilla/native-messaging-hosts)
install(FILES ${manifests}/firefox/${VELTRANE_HOST_MANIFEST}
        DESTINATION lib64/mozilla/native-messaging-hosts COMPONENT rpm)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${manifests}/changelog.gz
        DESTINATION share/doc/veltrane-host COMPONENT debian)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME veltrane-host COMPONENT debian)
# Files below /etc are the administrator's: dpkg keeps their changes.
file(WRITE ${manifests}/conffiles "${conffiles}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Veltrane developers <veltrane@sorvani.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "native-messaging host of the Sorvani password-manager extension")
# The long description; cpack puts the summary before it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Chrome, Chromium, Edge and Firefox start veltrane-host for the Sorvani
extension. It opens a WebSocket relay on the machine's LAN addresses, so
that the Sorvani Android app on the same network can hand end-to-end
encrypted credentials to the extension, and passes messages between the
two without opening them.

The package registers the host for every user of the machine; a user
without it can run 'veltrane-host -install' instead.")
# dpkg-shlibdeps computes Depends; the Release build carries its C++
# runtime, so libc6 alone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${manifests}/conffiles)
# Control files with Debian's modes (0644), whatever the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# The RPM: what the .deb says, in RPM's terms. rpm's automatic Requires
# name only the glibc libraries the program links.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE proprietary)
set(CPACK_RPM_PACKAGE_VENDOR Sorvani)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# Not relocatable: the manifests name the program's one path.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# /etc/opt belongs to the system; the manifests below /etc are the
# administrator's, as on Debian.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /etc/opt)
string(STRIP "${conffiles}" rpm_config)
string(REPLACE "\n" ";" rpm_config "${rpm_config}")
list(TRANSFORM rpm_config PREPEND "%config(noreplace) ")
set(CPACK_RPM_USER_FILELIST ${rpm_config})
# No build-id links and nothing of the building machine in the header.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define _buildhost veltrane-host
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package-components.cmake)
include(CPack)
