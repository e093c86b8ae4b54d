# The Windows layer under Wine: tests/wine/run.sh cross-builds it with mingw-w64 and runs its test
# program with the private cupsd behind Wine's spooler. The Wine prefix lives in the build folder;
# its first wineboot takes a few seconds, later runs reuse it.
find_program(WINE_PROGRAM wine)
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(WINE_PROGRAM AND MINGW_CXX)
  add_test(NAME windows_layer_wine
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/run.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/wine)
  set_tests_properties(windows_layer_wine PROPERTIES
    FIXTURES_REQUIRED cups
    ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV}"
    TIMEOUT 600)
else()
  message(WARNING "wine or x86_64-w64-mingw32-g++-posix missing: the Windows layer test is not registered")
endif()
