# The test programs: one per folder of tests/, on GoogleTest and GoogleMock.

if(CMAKE_CROSSCOMPILING)
  # No GoogleTest package for the target: build the system's source copy.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    set_target_properties(${lib} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
    target_compile_options(${lib} PRIVATE ${VELTRANE_TEST_OPTIONS})
  endforeach()
else()
  find_package(GTest 1.12 CONFIG REQUIRED)
endif()
include(GoogleTest)

# Helpers shared by the test programs: child processes, temp folders, the
# WebSocket client.
veltrane_sources(support_sources ${PROJECT_SOURCE_DIR}/tests/support)
add_library(veltrane_testsupport STATIC ${support_sources})
target_include_directories(veltrane_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(veltrane_testsupport PRIVATE ${VELTRANE_TEST_OPTIONS})
target_link_libraries(veltrane_testsupport PUBLIC veltrane_platform veltrane_asio GTest::gtest)
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  # The programs of the build that the tests start run under the tests'
  # emulator too (testsupport::CommandLine).
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  target_compile_definitions(veltrane_testsupport PUBLIC VELTRANE_EMULATOR="${emulator}")
endif()

# veltrane_test(<folder> LIBS <libraries>... [NEEDS_PROGRAM] [NATIVE_ONLY] [AS_PROGRAM])
#   Builds test_<folder> from tests/<folder>/*.cpp and registers it.
#   NEEDS_PROGRAM  its tests start the built program (VELTRANE_BINARY names it)
#   NATIVE_ONLY    it drives things of the build machine (browsers, Wine, a
#                  load): not part of a cross build
#   AS_PROGRAM     compiled as the program is, not with VELTRANE_TEST_FLAGS
#                  (its clients must keep up with the program)
function(veltrane_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NEEDS_PROGRAM;NATIVE_ONLY;AS_PROGRAM" "" "LIBS")
  if(arg_NATIVE_ONLY AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  veltrane_sources(sources ${PROJECT_SOURCE_DIR}/tests/${name})
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${arg_LIBS} veltrane_testsupport GTest::gmock
                                             GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE VELTRANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT arg_AS_PROGRAM)
    target_compile_options(test_${name} PRIVATE ${VELTRANE_TEST_OPTIONS})
  endif()
  if(arg_NEEDS_PROGRAM)
    target_compile_definitions(test_${name} PRIVATE VELTRANE_BINARY="$<TARGET_FILE:veltrane-host>")
    add_dependencies(test_${name} veltrane-host)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One test per program: each run starts the emulator (Wine) once.
    add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

veltrane_test(base LIBS veltrane_base)
veltrane_test(platform LIBS veltrane_platform)
if(WIN32)
  # The stand-in for the firewall policy and the network list that the
  # tests put in place of Wine's (tests/support/netfw).
  add_library(fake_netfw SHARED ${PROJECT_SOURCE_DIR}/tests/support/netfw/fake_netfw_windows.cpp)
  set_target_properties(fake_netfw PROPERTIES PREFIX "")
  target_link_libraries(fake_netfw PRIVATE veltrane_platform_libs)
  add_dependencies(test_platform fake_netfw)
endif()
veltrane_test(nativemsg LIBS veltrane_nativemsg)
veltrane_test(lanip LIBS veltrane_lanip)
veltrane_test(install LIBS veltrane_install NEEDS_PROGRAM)
veltrane_test(doctor LIBS veltrane_doctor NEEDS_PROGRAM)
veltrane_test(relay LIBS veltrane_relay NEEDS_PROGRAM)
veltrane_test(host LIBS veltrane_host NEEDS_PROGRAM)
veltrane_test(app LIBS veltrane_app NEEDS_PROGRAM)
# Real Chromium and Firefox start the program, in a network namespace of the
# test's own.
veltrane_test(browser LIBS veltrane_base veltrane_asio NEEDS_PROGRAM NATIVE_ONLY)
veltrane_test(load LIBS veltrane_relay NEEDS_PROGRAM NATIVE_ONLY AS_PROGRAM)
# Drives the Windows build's .exe under Wine (scripts/wine-check).
veltrane_test(wine LIBS veltrane_base veltrane_asio nlohmann_json::nlohmann_json NEEDS_PROGRAM NATIVE_ONLY)
