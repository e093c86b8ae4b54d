# Test registration. Every test runs with a private cupsd behind it (fixture "cups"), started by
# tests/cups/start.sh before the first test that needs it and stopped by its PID after the last one,
# whether the tests passed or not.
set(CUPS_TEST_DIR ${CMAKE_BINARY_DIR}/cups)
set(TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/test-output)
set(AGENT_TEST_ENV
  "set:CUPS_SERVER=${CUPS_TEST_DIR}/cups.sock"
  "set:CUPS_TEST_DIR=${CUPS_TEST_DIR}"
  "set:TEST_OUTPUT_DIR=${TEST_OUTPUT_DIR}"
  "set:QT_QPA_PLATFORM=offscreen"
  "unset:LPDEST"
  "unset:PRINTER")

add_test(NAME cupsd_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cups/start.sh ${CUPS_TEST_DIR})
set_tests_properties(cupsd_start PROPERTIES FIXTURES_SETUP cups)
add_test(NAME cupsd_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cups/stop.sh ${CUPS_TEST_DIR})
set_tests_properties(cupsd_stop PROPERTIES FIXTURES_CLEANUP cups)

gtest_discover_tests(agent_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES FIXTURES_REQUIRED cups ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV}" TIMEOUT 300)

# Further suites (browser, tray under Xvfb, Windows layer under Wine) register themselves here.
file(GLOB EXTRA_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/tests_*.cmake)
foreach(f ${EXTRA_TEST_FILES})
  include(${f})
endforeach()
