# The tray on a real X server: Xvfb with trayer as the tray host and the real executable
# (tests/tray/xvfb.sh). The environment of the other tests, except that Qt picks its own platform.
set(TRAY_TEST_ENV ${AGENT_TEST_ENV})
list(FILTER TRAY_TEST_ENV EXCLUDE REGEX "^QT_QPA_PLATFORM=")
list(APPEND TRAY_TEST_ENV "QT_QPA_PLATFORM=unset:" "DISPLAY=unset:" "WAYLAND_DISPLAY=unset:")

add_test(NAME tray_xvfb COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tray/xvfb.sh $<TARGET_FILE:MirtavenPrintAgent>)
set_tests_properties(tray_xvfb PROPERTIES
  FIXTURES_REQUIRED cups
  ENVIRONMENT_MODIFICATION "${TRAY_TEST_ENV}"
  TIMEOUT 300)
