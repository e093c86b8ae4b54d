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

# For the installer's test under Wine: reads a program's version resource, and goes through the
# installer's pages as a user does.
add_executable(installer-probe ${CMAKE_SOURCE_DIR}/tests/wine/installer_probe_win32.cc)
target_compile_definitions(installer-probe PRIVATE UNICODE _UNICODE)
target_link_libraries(installer-probe PRIVATE user32 version)
agent_warnings(installer-probe)

# The tool runs beside the program, on the same DLLs and plugins.
add_dependencies(ticket-preview windows_runtime)

# The icon and version resource of each .exe and of the installer: the product, its version, the
# company and what the file is, as the Explorer's Properties show them. The version is the
# project's.
set(PRODUCT "Mirtaven Print Agent")
set(COMPANY "Mirtaven")
set(COPYRIGHT "Copyright (C) 2026-2027 Mirtaven")
set(V1 ${PROJECT_VERSION_MAJOR})
set(V2 ${PROJECT_VERSION_MINOR})
set(V3 ${PROJECT_VERSION_PATCH})
set(VERSION ${PROJECT_VERSION})
set(ICON ${CMAKE_SOURCE_DIR}/packaging/mirtaven-print-agent.ico)
enable_language(RC)
function(version_resource target description)
  set(NAME ${target})
  set(DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc ${CMAKE_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.rc)
endfunction()
version_resource(MirtavenPrintAgent "${PRODUCT}")
version_resource(ticket-preview "Vista previa de tickets de ${PRODUCT}")

# What the installer carries: the program and the ticket preview tool (without their debugging
# symbols), their DLLs and plugins; and the list of those files, which the uninstaller removes.
set(STAGE ${CMAKE_BINARY_DIR}/stage)
set(STAGED_LIST ${CMAKE_BINARY_DIR}/staged-files.nsh)
find_program(MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)
find_program(MAKENSIS makensis REQUIRED)
set(SETUP ${CMAKE_BINARY_DIR}/MirtavenPrintAgent-${PROJECT_VERSION}-setup.exe)
add_custom_command(
  OUTPUT ${SETUP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STAGE}
  COMMAND ${MINGW_STRIP} -o ${STAGE}/MirtavenPrintAgent.exe $<TARGET_FILE:MirtavenPrintAgent>
  COMMAND ${MINGW_STRIP} -o ${STAGE}/ticket-preview.exe $<TARGET_FILE:ticket-preview>
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_BINARY_DIR} -DSTAGE=${STAGE} "-DFILES=${WINDOWS_RUNTIME_FILES}"
          -DSTRIP=${MINGW_STRIP} -DLIST=${STAGED_LIST} -P ${CMAKE_SOURCE_DIR}/cmake/stage_windows.cmake
  COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DFILE_VERSION=${V1}.${V2}.${V3}.0
          "-DPRODUCT=${PRODUCT}" "-DCOMPANY=${COMPANY}" "-DCOPYRIGHT=${COPYRIGHT}"
          -DSTAGE=${STAGE} -DSTAGED_LIST=${STAGED_LIST} -DOUTFILE=${SETUP} -DICON=${ICON}
          ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
  DEPENDS MirtavenPrintAgent ticket-preview ${WINDOWS_RUNTIME_FILES} ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
          ${CMAKE_SOURCE_DIR}/cmake/stage_windows.cmake ${ICON}
  COMMENT "Windows installer ${SETUP}"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${SETUP})
