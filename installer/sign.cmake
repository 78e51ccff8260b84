# Signs one Windows executable in place: Authenticode with SHA-256 by
# osslsigncode, with a time stamp when TIMESTAMP names a server.
#
#   cmake -DCERT=<certificate, PEM or DER> -DKEY=<private key> [-DTIMESTAMP=<url>]
#         -DFILE=<file.exe> -P installer/sign.cmake
cmake_minimum_required(VERSION 3.25)

find_program(OSSLSIGNCODE osslsigncode)
if(NOT OSSLSIGNCODE)
  message(FATAL_ERROR "sign: osslsigncode not found (Debian package osslsigncode)")
endif()
set(args sign -certs ${CERT} -key ${KEY} -h sha256 -n Veltrane -in ${FILE} -out ${FILE}.signed)
if(TIMESTAMP)
  list(APPEND args -ts ${TIMESTAMP})
endif()
file(REMOVE ${FILE}.signed)
execute_process(COMMAND ${OSSLSIGNCODE} ${args} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  file(REMOVE ${FILE}.signed)
  message(FATAL_ERROR "sign: osslsigncode failed for ${FILE}:\n${out}")
endif()
file(RENAME ${FILE}.signed ${FILE})
