# Test registration. Every test runs with a private cupsd behind it (fixture "cups"), started by
# tests/cups/start.sh before the first test that needs it and stopped by its PID after the last one,
# whether the tests passed or not.
set(CUPS_TEST_DIR ${CMAKE_BINARY_DIR}/cups)
set(TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/test-output)
set(AGENT_TEST_ENV
  "CUPS_SERVER=set:${CUPS_TEST_DIR}/cups.sock"
  "CUPS_TEST_DIR=set:${CUPS_TEST_DIR}"
  "TEST_OUTPUT_DIR=set:${TEST_OUTPUT_DIR}"
  "QT_QPA_PLATFORM=set:offscreen"
  "LPDEST=unset:"
  "PRINTER=unset:")
# In a sanitized build the first report ends the program that made it (the agents the tests start
# included) with a failure, and the known faults of libraries we do not build are suppressed.
# intercept_tls_get_addr=0: GCC 12's leak checker misreads glibc 2.36's dynamic TLS blocks of
# dlopen'ed modules (Qt's image plugins) and crashes at exit ("Tracer caught signal 11"); without
# the interception it scans the static TLS only, which is where the agent keeps thread data.
if(SANITIZE)
  set(SANITIZER_DIR ${CMAKE_SOURCE_DIR}/tests/sanitizers)
  list(APPEND AGENT_TEST_ENV
    "ASAN_OPTIONS=set:halt_on_error=1:abort_on_error=0:detect_leaks=1:intercept_tls_get_addr=0:detect_stack_use_after_return=1:check_initialization_order=1"
    "LSAN_OPTIONS=set:suppressions=${SANITIZER_DIR}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1:suppressions=${SANITIZER_DIR}/ubsan.supp"
    "TSAN_OPTIONS=set:halt_on_error=1:second_deadlock_stack=1:suppressions=${SANITIZER_DIR}/tsan.supp")
endif()

add_test(NAME cupsd_start COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cups/start.sh ${CUPS_TEST_DIR})
set_tests_properties(cupsd_start PROPERTIES FIXTURES_SETUP cups)
add_test(NAME cupsd_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cups/stop.sh ${CUPS_TEST_DIR})
set_tests_properties(cupsd_stop PROPERTIES FIXTURES_CLEANUP cups)

gtest_discover_tests(agent_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  TEST_LIST AGENT_TESTS
  PROPERTIES FIXTURES_REQUIRED cups TIMEOUT 300)
# gtest_discover_tests flattens list-valued PROPERTIES, so the environment is set by a file that
# ctest reads after the discovered tests.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/agent_tests_env.cmake CONTENT
  "set_tests_properties(\${AGENT_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION [==[${AGENT_TEST_ENV}]==])\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/agent_tests_env.cmake)

# make run's last step: the address it names is the port the agent listens on.
add_test(NAME run_agent COMMAND bash ${CMAKE_SOURCE_DIR}/tests/run/run_agent.sh $<TARGET_FILE:MirtavenPrintAgent>)
set_tests_properties(run_agent PROPERTIES
  FIXTURES_REQUIRED cups
  ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV}"
  TIMEOUT 120)

# Further suites (browser, tray under Xvfb, Windows layer under Wine) register themselves here.
file(GLOB EXTRA_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/tests_*.cmake)
foreach(f ${EXTRA_TEST_FILES})
  include(${f})
endforeach()

# The Debian package that make package (and make test, before ctest) builds.
add_test(NAME package_deb COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check.sh ${CMAKE_BINARY_DIR})
