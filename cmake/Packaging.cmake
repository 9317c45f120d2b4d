# Install rules and the two packages, made by CPack (scripts/package.sh makes both into build/packages/).
#
# The application folder holds the client, the updater SCUP2 and Resources/: the installation's
# sconfig.ini, the icon of the menu entries, and a version marker when the packages name a version
# other than the compiled one (SENTREL_VERSION_OVERRIDE; the binaries stay the same).
#  - TGZ: the application folder at the archive's root. This is the installer the updater unpacks.
#  - DEB: the folder under /opt/sentrel-client, a menu entry and an XDG autostart entry, so that the
#    client starts at every login.

set(SENTREL_VERSION_OVERRIDE "" CACHE STRING
  "Version of the packages when it is not the project's; they then carry it in Resources/version")
if(SENTREL_VERSION_OVERRIDE)
  set(SENTREL_PACKAGE_VERSION ${SENTREL_VERSION_OVERRIDE})
else()
  set(SENTREL_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(SENTREL_DEB_PREFIX /opt/sentrel-client)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${SENTREL_DEB_PREFIX} CACHE PATH "Installation folder" FORCE)
endif()
set(packaging ${CMAKE_BINARY_DIR}/packaging)
# Installing and packaging build nothing themselves: scripts/package.sh builds the two programs first,
# instead of every test and benchmark of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The application folder.
install(TARGETS sentrel-client SCUP2 RUNTIME DESTINATION . COMPONENT application)
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Resources/sconfig.ini DESTINATION Resources COMPONENT application)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/icon.png DESTINATION Resources RENAME sentrel-client.png
  COMPONENT application)
file(REMOVE ${packaging}/version)
if(SENTREL_VERSION_OVERRIDE)
  file(WRITE ${packaging}/version "${SENTREL_VERSION_OVERRIDE}\n")
  install(FILES ${packaging}/version DESTINATION Resources COMPONENT application)
endif()

# The entries of a system-wide installation: the menu, and the start at login.
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/sentrel-client.desktop.in ${packaging}/sentrel-client.desktop @ONLY)
install(FILES ${packaging}/sentrel-client.desktop DESTINATION /usr/share/applications COMPONENT entries)
install(FILES ${packaging}/sentrel-client.desktop DESTINATION /etc/xdg/autostart COMPONENT entries)

set(CPACK_PACKAGE_NAME sentrel-client)
set(CPACK_PACKAGE_VENDOR Sentrel)
set(CPACK_PACKAGE_VERSION ${SENTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Sentrel emergency notification service")
set(CPACK_PACKAGE_FILE_NAME sentrel-client-${SENTREL_PACKAGE_VERSION}-linux)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
# What differs between the two packages is set per generator there.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/PerGenerator.cmake)
set(CPACK_SENTREL_DEB_PREFIX ${SENTREL_DEB_PREFIX}) # only CPACK_ variables reach that file

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Sentrel Client maintainers <client@sentrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Alert sounds play through the multimedia plugins, which no library links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5multimedia5-plugins, gstreamer1.0-plugins-good")
# The administrator edits the installation's settings and the autostart entry: an upgrade keeps them.
file(WRITE ${packaging}/conffiles
  "${SENTREL_DEB_PREFIX}/Resources/sconfig.ini\n/etc/xdg/autostart/sentrel-client.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/conffiles)

include(CPack)
