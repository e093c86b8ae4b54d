# The Debian package (make package: build/mirtaven-print-agent_<version>_amd64.deb): the program in
# /usr/bin, a menu entry with the icon, and an XDG autostart entry that starts the agent in the tray
# at login. Its dependencies are the runtime libraries that dpkg-shlibdeps finds in the program,
# the Qt plugins it loads, and cups-client for lp and lpstat.
include(GNUInstallDirs)
install(TARGETS MirtavenPrintAgent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/linux/mirtaven-print-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/mirtaven-print-agent.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES packaging/linux/mirtaven-print-agent-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME mirtaven-print-agent.desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirtaven-print-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Mirtaven")
set(CPACK_PACKAGE_CONTACT "Mirtaven <soporte@mirtaven.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prints a web billing application's tickets on the local receipt printer")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop agent that lets a web billing application print sales tickets on the receipt printer of
this computer. The billing page sends each ticket (PDF, image or text) to http://localhost:9876/; the
agent rasterises it to the printer's width and sends it as ESC/POS raster (CUPS raw queue, network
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
