# The same source gives the same bytes, whichever folder it is built in and
# whenever: no build path in what the compiler writes (__FILE__, debug
# information; the Windows build reads Boost through links in the build
# folder), and no link time in the PE header of a Windows executable.
# Time stamps of the packages come from SOURCE_DATE_EPOCH (scripts/source-date).
# GCC takes the last matching map, so the build folder (inside the source
# folder) comes last.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
