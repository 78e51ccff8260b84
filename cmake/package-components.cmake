# Read by cpack for each generator: the files of the default install
# component, and the package's own component on top (`debian` for the .deb,
# `rpm` for the RPM).
list(SUBLIST CPACK_INSTALL_CMAKE_PROJECTS 0 2 veltrane_project)
if(CPACK_GENERATOR STREQUAL "RPM")
  set(veltrane_own rpm)
else()
  set(veltrane_own debian)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
    ${veltrane_project} Unspecified /
    ${veltrane_project} ${veltrane_own} /)
