# Shared by the installers' build scripts (build.cmake, msi.cmake): the
# checks of their arguments and the folder they pack from.

# Fails with "<what>: <var> is not set" for the first of the variables unset.
function(installer_require what)
  foreach(var ${ARGN})
    if(NOT ${var})
      message(FATAL_ERROR "${what}: ${var} is not set")
    endif()
  endforeach()
endfunction()

# Makes STAGE anew with the program (PROGRAM, as veltrane-host.exe) and the
# two host manifests (from MANIFESTS) that the installation carries.
function(installer_stage)
  file(REMOVE_RECURSE ${STAGE})
  file(MAKE_DIRECTORY ${STAGE})
  file(COPY_FILE ${PROGRAM} ${STAGE}/veltrane-host.exe)
  file(COPY ${MANIFESTS}/chrome-host-manifest.json ${MANIFESTS}/firefox-host-manifest.json DESTINATION ${STAGE})
endfunction()
