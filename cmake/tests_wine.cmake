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

# The Windows program (make windows builds it into WINDOWS_BUILD) under Wine: the Linux test
# program's end-to-end suites with the agent started through wine, the tray in trayer, and the
# installer in a fresh prefix (tests/wine/program.sh). The suites share one Wine prefix in the
# build folder, made by the first of them.
set(WINDOWS_BUILD "" CACHE PATH "The Windows build folder whose program the Wine tests run")
if(WINDOWS_BUILD AND WINE_PROGRAM)
  set(WINE_PROGRAM_WORK ${CMAKE_BINARY_DIR}/wine-program)
  set(WINE_PROGRAM_SCRIPT ${CMAKE_SOURCE_DIR}/tests/wine/program.sh)
  # name, then the test filter: every suite that needs neither CUPS's lp nor POSIX signals sent
  # to the agent's processes.
  set(WINE_PROGRAM_SUITES
    lifecycle "Lifecycle.*"
    server "ServerHttp.*"
    e2e "E2E.*:-E2E.PrintsEveryKindToARawCupsQueue:E2E.DriverModeReachesThePdfQueue:E2E.DriverModeKeepsThePagesAndPrintsThemAgain:E2E.NoPrinterAtAllAnswers502"
    faults "Faults.NetworkPrinterThatStallsResetsOrRefuses:Faults.AClientGoneBeforeItsAnswerLeavesThePrintedJobListedOnce:Faults.BrokenSettingsFilesNeverStopTheAgent:Faults.TenThousandMutatedRequestsNeverCrashOrHangTheAgent:Faults.IdleAndSlowClientsLeaveTheStatusAnsweredAndGoAway"
    # Wine keeps a job object's memory limit without enforcing it: the out-of-memory case is
    # the Linux program's only.
    workers "Workers.TheTwentyPagesOfALongPdfComeOutInOrder:Workers.PagesComeBackFromTheWorkerExactlyAsTheyAreMade"
    both_systems "Windows.TheSameContentGivesTheSameStreamOnBothSystems"
    raw_refusals "RawTickets.*:Refusals.*"
    destinations "Destinations.*"
    # As in the e2e lane, the case of no printer at all runs with the Linux program only.
    preview "PreviewRoute.*:-PreviewRoute.NoPrinterAtAllAnswers502AsPrintingDoes"
    kept_tickets "KeptTicketsHttp.*:Pedidos.*"
    spooler "Windows.SpoolerRawDocumentsAndGdiPagesReachCups")
  while(WINE_PROGRAM_SUITES)
    list(POP_FRONT WINE_PROGRAM_SUITES name filter)
    # The spooler suite has a prefix of its own: Wine reads CUPS's queues when its session starts.
    set(prefix_name "")
    if(name STREQUAL "spooler")
      set(prefix_name spooler)
    endif()
    add_test(NAME windows_program_${name}
             COMMAND bash ${WINE_PROGRAM_SCRIPT} ${WINDOWS_BUILD} ${WINE_PROGRAM_WORK} gtest $<TARGET_FILE:agent_tests> ${filter} ${prefix_name})
    set_tests_properties(windows_program_${name} PROPERTIES
      FIXTURES_REQUIRED cups
      ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV}"
      TIMEOUT 900)
  endwhile()
  foreach(mode tray installer)
    add_test(NAME windows_program_${mode}
             COMMAND bash ${WINE_PROGRAM_SCRIPT} ${WINDOWS_BUILD} ${WINE_PROGRAM_WORK} ${mode})
    set_tests_properties(windows_program_${mode} PROPERTIES
      ENVIRONMENT_MODIFICATION "${AGENT_TEST_ENV}"
      TIMEOUT 300)
  endforeach()
endif()
