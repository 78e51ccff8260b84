# Signs one Windows executable in place (Authenticode) with the command that
# the environment variable VELTRANE_SIGN_PE gives; does nothing without it.
#
#   VELTRANE_SIGN_PE='osslsigncode sign -pkcs12 release.p12 -readpass pass.txt -h sha256 -in %1 -out %2'
#   cmake -DFILE=<file.exe> -P installer/sign.cmake
#
# The command runs in sh: %1 stands for the file to sign, %2 for the file
# the signed copy is to be written to (a command without %2 signs %1 in
# place). The file names are passed to the shell as arguments, never as
# text of the command.
cmake_minimum_required(VERSION 3.25)

if(NOT FILE)
  message(FATAL_ERROR "sign: FILE is not set")
endif()
set(command "$ENV{VELTRANE_SIGN_PE}")
if(command STREQUAL "")
  return()
endif()
if(NOT command MATCHES "%1")
  message(FATAL_ERROR "sign: VELTRANE_SIGN_PE names no file to sign (%1)")
endif()
string(REPLACE "%1" "\"$1\"" command "${command}")
set(out ${FILE})
if(command MATCHES "%2")
  string(REPLACE "%2" "\"$2\"" command "${command}")
  set(out ${FILE}.signed)
  file(REMOVE ${out})
endif()
execute_process(COMMAND sh -c "${command}" sign ${FILE} ${out}
                RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0 OR NOT EXISTS ${out})
  file(REMOVE ${FILE}.signed)
  message(FATAL_ERROR "sign: VELTRANE_SIGN_PE failed for ${FILE}:\n${log}")
endif()
if(NOT out STREQUAL FILE)
  file(RENAME ${out} ${FILE})
endif()
