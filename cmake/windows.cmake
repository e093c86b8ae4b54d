# The Windows program: a GUI-subsystem .exe (no console window when started from the installer
# or at login), with every DLL and Qt plugin it loads beside it, so that nothing outside its folder
# is needed at run time.
set_target_properties(MirtavenPrintAgent PROPERTIES WIN32_EXECUTABLE ON)

set(WINDOWS_RUNTIME_FILES)
foreach(dll ${MIRTAVEN_WINDOWS_DLLS} ${MIRTAVEN_WINDOWS_MINGW_RUNTIME_DLLS})
  get_filename_component(name ${dll} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} ${CMAKE_BINARY_DIR}/${name}
                     DEPENDS ${dll} VERBATIM)
  list(APPEND WINDOWS_RUNTIME_FILES ${CMAKE_BINARY_DIR}/${name})
endforeach()
foreach(plugin ${MIRTAVEN_WINDOWS_PLUGINS})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${plugin}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MIRTAVEN_WINDOWS_PLUGIN_DIR}/${plugin}
                             ${CMAKE_BINARY_DIR}/${plugin}
                     DEPENDS ${MIRTAVEN_WINDOWS_PLUGIN_DIR}/${plugin} VERBATIM)
  list(APPEND WINDOWS_RUNTIME_FILES ${CMAKE_BINARY_DIR}/${plugin})
endforeach()
add_custom_target(windows_runtime ALL DEPENDS ${WINDOWS_RUNTIME_FILES})
add_dependencies(MirtavenPrintAgent windows_runtime)

# For the tests under Wine: closes a running agent's hidden window, as the installer does.
add_executable(close-agent ${CMAKE_SOURCE_DIR}/tests/wine/close_agent.cc)
target_compile_definitions(close-agent PRIVATE UNICODE _UNICODE)
target_link_libraries(close-agent PRIVATE user32)
