# Writes the winget manifests of one version from the templates beside this
# file, with the installers' hashes and the MSI's ProductCode read from the
# built files.
#
#   cmake -DSETUP=<setup.exe> -DMSI=<x64.msi> -DMSIINFO=<msiinfo> -DVERSION=<x.y.z>
#         -DUPGRADE_CODE=<GUID> -DURL=<folder URL of the release files> -DOUTPUT=<folder>
#         -P packaging/winget/write.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var SETUP MSI MSIINFO VERSION UPGRADE_CODE URL OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "winget: ${var} is not set")
  endif()
endforeach()

file(SHA256 ${SETUP} SETUP_SHA256)
file(SHA256 ${MSI} MSI_SHA256)
string(TOUPPER ${SETUP_SHA256} SETUP_SHA256)
string(TOUPPER ${MSI_SHA256} MSI_SHA256)
get_filename_component(setup_name ${SETUP} NAME)
get_filename_component(msi_name ${MSI} NAME)
set(SETUP_URL ${URL}/${setup_name})
set(MSI_URL ${URL}/${msi_name})
set(MSI_UPGRADE_CODE {${UPGRADE_CODE}})
execute_process(COMMAND ${MSIINFO} export ${MSI} Property
                OUTPUT_VARIABLE properties RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT properties MATCHES "\nProductCode\t({[-0-9A-F]+})")
  message(FATAL_ERROR "winget: no ProductCode in ${MSI}")
endif()
set(MSI_PRODUCT_CODE ${CMAKE_MATCH_1})

file(REMOVE_RECURSE ${OUTPUT})
foreach(name Sorvani.Veltrane Sorvani.Veltrane.installer Sorvani.Veltrane.locale.en-US)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${name}.yaml.in ${OUTPUT}/${name}.yaml @ONLY)
endforeach()
