# Browser tests of the configuration page: headless Chromium (Debian's, found on PATH) driven by
# playwright-core (with ajv and yaml, which check every answer against docs/openapi.yaml), which
# tests/prepare.sh installs into tests/web from the committed lock file. Each
# file under tests/web is one ctest test; it starts the real agent against the private cupsd.
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NOT NODE_EXECUTABLE)
  set(NODE_EXECUTABLE node)
endif()

file(GLOB WEB_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/web/*.test.mjs)
foreach(file ${WEB_TEST_FILES})
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name "${name}")
  string(REPLACE "-" "_" name "${name}")
  add_test(NAME web_${name}
           COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/web)
  set_tests_properties(web_${name} PROPERTIES
    FIXTURES_REQUIRED cups
    ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV};AGENT_EXE=set:$<TARGET_FILE:MirtavenPrintAgent>"
    TIMEOUT 300)
endforeach()

# The JavaScript client's own suites (clients/js/test), in Node and in the same headless Chromium,
# against the real agent; they take playwright-core and the harness from tests/web.
file(GLOB CLIENT_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/clients/js/test/*.test.mjs)
foreach(file ${CLIENT_TEST_FILES})
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "\\.test\\.mjs$" "" name "${name}")
  string(REPLACE "-" "_" name "${name}")
  add_test(NAME web_client_${name}
           COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/clients/js)
  set_tests_properties(web_client_${name} PROPERTIES
    FIXTURES_REQUIRED cups
    ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV};AGENT_EXE=set:$<TARGET_FILE:MirtavenPrintAgent>"
    TIMEOUT 300)
endforeach()
