# The libFuzzer targets (clang): fuzz/<name>_fuzzer.cpp, each linking the
# modules it exercises. scripts/fuzz runs them.

function(veltrane_fuzzer name)
  add_executable(${name}_fuzzer fuzz/${name}_fuzzer.cpp)
  target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}_fuzzer PRIVATE ${ARGN})
endfunction()

veltrane_fuzzer(extmsg veltrane_host veltrane_relay)
veltrane_fuzzer(flags veltrane_base)
veltrane_fuzzer(handshake veltrane_relay)
veltrane_fuzzer(logquote veltrane_base)
veltrane_fuzzer(nativemsg veltrane_nativemsg)
veltrane_fuzzer(relaymsg veltrane_relay)
veltrane_fuzzer(utf8 veltrane_base veltrane_relay)
veltrane_fuzzer(wsframe veltrane_relay)
