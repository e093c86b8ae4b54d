# The Debian package (make package: build/mirtaven-print-agent_<version>_amd64.deb): the program in
# /usr/bin, the ticket preview tool beside it as mirtaven-ticket-preview, their manual pages, a
# menu entry with the icon, an XDG autostart entry that starts the agent in the tray at login, and
# the changelog and copyright in /usr/share/doc. Its dependencies are the runtime libraries that
# dpkg-shlibdeps finds in the programs, the Qt plugins they load, and cups-client for lp and lpstat.
include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME mirtaven-print-agent)
set(CPACK_PACKAGE_CONTACT "Mirtaven <soporte@mirtaven.com>")
set(PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
install(TARGETS MirtavenPrintAgent ticket-preview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tool's name in the build folder is the short one; installed, it carries the product's name.
install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ticket-preview\"
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mirtaven-ticket-preview\")")

# The manual pages and the changelog carry the project's version; like the copyright file they are
# compressed without a name or time stamp (gzip -n), so the same sources give the same package.
set(PACKAGE_GZ_DIR ${CMAKE_BINARY_DIR}/package-doc)
function(package_gzip source name destination)
  configure_file(${source} ${PACKAGE_GZ_DIR}/${name} @ONLY)
  execute_process(COMMAND gzip -9nf ${PACKAGE_GZ_DIR}/${name} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${PACKAGE_GZ_DIR}/${name} failed")
  endif()
  install(FILES ${PACKAGE_GZ_DIR}/${name}.gz DESTINATION ${destination})
endfunction()
package_gzip(packaging/linux/MirtavenPrintAgent.1.in MirtavenPrintAgent.1 ${CMAKE_INSTALL_MANDIR}/man1)
package_gzip(packaging/linux/mirtaven-ticket-preview.1.in mirtaven-ticket-preview.1 ${CMAKE_INSTALL_MANDIR}/man1)
# A package whose version has no Debian revision is native: its changelog is changelog.gz.
package_gzip(packaging/linux/changelog.in changelog ${PACKAGE_DOCDIR})
install(FILES packaging/linux/copyright DESTINATION ${PACKAGE_DOCDIR})
install(FILES packaging/linux/mirtaven-print-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/mirtaven-print-agent.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES packaging/linux/mirtaven-print-agent-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME mirtaven-print-agent.desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Mirtaven")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prints a web billing application's tickets on the local receipt printer")
# The long description's lines stay within 80 columns, as on a terminal.
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop agent that lets a web billing application print sales tickets on
the receipt printer of this computer. The billing page sends each ticket (PDF,
image or text) to http://localhost:9876/; the agent rasterises it to the
printer's width and sends it as ESC/POS raster (CUPS raw queue, network
printer, device node or file) or through the printer's driver.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://mirtaven.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps can't see them: the image formats and the tray's platform.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client, qt6-image-formats-plugins, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/linux/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
