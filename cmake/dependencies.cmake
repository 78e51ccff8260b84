# Third-party code as targets with their usage requirements.
#   veltrane_platform_libs         the system libraries of this platform
#   Boost::headers                 Boost's headers (Asio, Beast)
#   nlohmann_json::nlohmann_json   nlohmann-json
#   veltrane_asio                  Asio and Beast compiled once, with the
#                                  definitions every user of their headers needs

add_library(veltrane_platform_libs INTERFACE)
if(WIN32)
  target_compile_definitions(veltrane_platform_libs INTERFACE
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  # The registry (advapi32); the firewall and network list through COM
  # (ole32, oleaut32).
  target_link_libraries(veltrane_platform_libs INTERFACE ws2_32 mswsock iphlpapi shell32 advapi32 ole32
                                                         oleaut32)
  # Every .exe, the tests' too, carries its runtime: Wine and the user's
  # machine need no MinGW DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(veltrane_platform_libs INTERFACE Threads::Threads)
endif()

if(CMAKE_CROSSCOMPILING)
  # Boost and nlohmann-json are header-only, so the cross build uses the
  # host's copies; their packages' CMake files would put the whole host
  # /usr/include (glibc's headers among them) on the path, so a folder of
  # the build holds links to just these two.
  set(host_headers ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${host_headers})
  foreach(lib boost nlohmann)
    if(NOT EXISTS ${host_headers}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${host_headers}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(veltrane_host_headers INTERFACE)
  target_include_directories(veltrane_host_headers SYSTEM INTERFACE ${host_headers})
  add_library(Boost::headers ALIAS veltrane_host_headers)
  add_library(nlohmann_json::nlohmann_json ALIAS veltrane_host_headers)
else()
  find_package(Boost 1.74 CONFIG REQUIRED COMPONENTS headers)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
endif()

add_library(veltrane_asio STATIC src/asio/asio.cpp)
target_link_libraries(veltrane_asio PUBLIC Boost::headers veltrane_platform_libs)
target_compile_definitions(veltrane_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
# Boost 1.74's Asio uses std::exchange without including <utility>.
target_compile_options(veltrane_asio PUBLIC -include utility)
