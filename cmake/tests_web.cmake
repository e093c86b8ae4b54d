# Browser tests of the configuration page: headless Chromium (Debian's, found on PATH) driven by
# playwright-core (with ajv and yaml, which check every answer against docs/openapi.yaml), which
# tests/prepare.sh installs into tests/web from the committed lock file. Each
# file under tests/web is one ctest test; it starts the real agent against the private cupsd.
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NOT NODE_EXECUTABLE)
  set(NODE_EXECUTABLE node)
endif()

# Each FILE.test.mjs of `tests` is the ctest test PREFIX_FILE, run by node in `folder`.
function(add_node_tests tests folder prefix)
  file(GLOB files CONFIGURE_DEPENDS ${tests}/*.test.mjs)
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" name "${name}")
    string(REPLACE "-" "_" name "${name}")
    add_test(NAME ${prefix}${name}
             COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${file}
             WORKING_DIRECTORY ${folder})
    set_tests_properties(${prefix}${name} PROPERTIES
      FIXTURES_REQUIRED cups
      ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV};AGENT_EXE=set:$<TARGET_FILE:MirtavenPrintAgent>"
      TIMEOUT 300)
  endforeach()
endfunction()

add_node_tests(${CMAKE_SOURCE_DIR}/tests/web ${CMAKE_SOURCE_DIR}/tests/web web_)
# The JavaScript client's own suites (clients/js/test), in Node and in the same headless Chromium,
# against the real agent; they take playwright-core and the harness from tests/web.
add_node_tests(${CMAKE_SOURCE_DIR}/clients/js/test ${CMAKE_SOURCE_DIR}/clients/js web_client_)
