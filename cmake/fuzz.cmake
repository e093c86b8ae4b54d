# libFuzzer targets (clang, -DFUZZ=ON, a build folder of their own): one per parser that reads
# outside input (a render worker's answers included), and one for the dithering of any page, in
# tests/fuzz/fuzz_<name>.cc, each with its seed corpus in tests/fuzz/corpus/<name>.
# The whole agent_core is built with the fuzzer's coverage and with ASan and UBSan (SANITIZE).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FUZZ needs clang (CXX=clang++-14)")
endif()
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cc)
set(FUZZ_TARGETS)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} EXCLUDE_FROM_ALL ${src})
  target_link_libraries(${name} PRIVATE agent_core)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(APPEND FUZZ_TARGETS ${name})
endforeach()
add_custom_target(fuzzers DEPENDS ${FUZZ_TARGETS})
