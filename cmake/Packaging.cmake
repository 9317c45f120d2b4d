# Install rules and the two packages, made by CPack (scripts/package.sh makes both into build/packages/).
#
# The application folder holds the client, the updater SCUP2 and Resources/: the installation's
# sconfig.ini, the icon of the menu entries, a manifest of the folder's files, and a version marker
# when the packages name a version other than the compiled one (SENTREL_VERSION_OVERRIDE; the binaries
# stay the same). Components say which package gets what:
#  - application: what both packages hold in the application folder.
#  - archive (TGZ only): the settings template as a regular Resources/sconfig.ini, and the manifest.
#    The archive unpacks into one folder, sentrel-client/: the installer the updater unpacks, and the
#    folder a self-updating installation runs from.
#  - system (DEB only): the folder under /opt/sentrel-client whose Resources/sconfig.ini is a link to
#    the conffile /etc/opt/sentrel-client/sconfig.ini, the marker that dpkg manages the folder (a
#    client seeing it never updates itself), the manifest, a menu entry and an XDG autostart entry (so
#    that the client starts at every login), and the documents Debian asks of a package.
#
# The packages ship resources/sconfig.template.ini, never the demo's build/bin/Resources/sconfig.ini
# (which names this machine's sandbox and its keys). They install it straight from the source tree:
# installing keeps the source's modification time, so it stays put between builds and users' copies
# are not replaced by a rebuild of the same file.

set(SENTREL_VERSION_OVERRIDE "" CACHE STRING
  "Version of the packages when it is not the project's; they then carry it in Resources/version")
if(SENTREL_VERSION_OVERRIDE)
  set(SENTREL_PACKAGE_VERSION ${SENTREL_VERSION_OVERRIDE})
else()
  set(SENTREL_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(SENTREL_DEB_PREFIX /opt/sentrel-client)
set(SENTREL_DEB_CONFIG_DIR /etc/opt/sentrel-client)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${SENTREL_DEB_PREFIX} CACHE PATH "Installation folder" FORCE)
endif()
set(packaging ${CMAKE_BINARY_DIR}/packaging)
# Installing and packaging build nothing themselves: scripts/package.sh builds the two programs first,
# instead of every test and benchmark of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(template ${PROJECT_SOURCE_DIR}/resources/sconfig.template.ini)
# The Debian package's own files install only with their component: a plain `cmake --install` makes
# the archive's folder, instead of mixing in its link and manifest and writing to /etc and /usr.
set(system_only COMPONENT system EXCLUDE_FROM_ALL)

# sentrel_app_install(COMPONENT c DESTINATION d (TARGETS t... | FILES f [RENAME n]))
# Installs into the application folder (DESTINATION is relative to it) and lists each installed file
# in the manifests of the packages that get the component, so that the manifest cannot miss a file.
function(sentrel_app_install)
  cmake_parse_arguments(A "" "COMPONENT;DESTINATION;RENAME" "TARGETS;FILES" ${ARGN})
  if(A_COMPONENT STREQUAL "system")
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  if(A_DESTINATION STREQUAL ".")
    set(dir "")
  else()
    set(dir "${A_DESTINATION}/")
  endif()
  if(A_TARGETS)
    install(TARGETS ${A_TARGETS} RUNTIME DESTINATION ${A_DESTINATION} COMPONENT ${A_COMPONENT} ${exclude})
    foreach(target IN LISTS A_TARGETS)
      set_property(GLOBAL APPEND PROPERTY SENTREL_MANIFEST_${A_COMPONENT} "${dir}$<TARGET_FILE_NAME:${target}>")
    endforeach()
  elseif(A_RENAME)
    install(FILES ${A_FILES} DESTINATION ${A_DESTINATION} RENAME ${A_RENAME} COMPONENT ${A_COMPONENT} ${exclude})
    set_property(GLOBAL APPEND PROPERTY SENTREL_MANIFEST_${A_COMPONENT} "${dir}${A_RENAME}")
  else()
    install(FILES ${A_FILES} DESTINATION ${A_DESTINATION} COMPONENT ${A_COMPONENT} ${exclude})
    foreach(file IN LISTS A_FILES)
      get_filename_component(name ${file} NAME)
      set_property(GLOBAL APPEND PROPERTY SENTREL_MANIFEST_${A_COMPONENT} "${dir}${name}")
    endforeach()
  endif()
endfunction()

# The application folder, in both packages.
sentrel_app_install(COMPONENT application DESTINATION . TARGETS sentrel-client SCUP2)
sentrel_app_install(COMPONENT application DESTINATION Resources
  FILES ${PROJECT_SOURCE_DIR}/resources/icons/icon.png RENAME sentrel-client.png)
file(REMOVE ${packaging}/version)
if(SENTREL_VERSION_OVERRIDE)
  file(WRITE ${packaging}/version "${SENTREL_VERSION_OVERRIDE}\n")
  sentrel_app_install(COMPONENT application DESTINATION Resources FILES ${packaging}/version)
endif()

# The archive: a folder of the user's own, which the client updates in place.
sentrel_app_install(COMPONENT archive DESTINATION Resources FILES ${template} RENAME sconfig.ini)
sentrel_app_install(COMPONENT archive DESTINATION Resources FILES ${packaging}/archive/manifest)

# The Debian package. The installation's settings are a conffile where the FHS puts the configuration
# of a package in /opt; the client reads them through the link beside it.
install(FILES ${template} DESTINATION ${SENTREL_DEB_CONFIG_DIR} RENAME sconfig.ini ${system_only})
file(MAKE_DIRECTORY ${packaging}/deb)
file(CREATE_LINK ${SENTREL_DEB_CONFIG_DIR}/sconfig.ini ${packaging}/deb/sconfig.ini SYMBOLIC)
sentrel_app_install(COMPONENT system DESTINATION Resources FILES ${packaging}/deb/sconfig.ini)
sentrel_app_install(COMPONENT system DESTINATION Resources
  FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/managed-by-package)
sentrel_app_install(COMPONENT system DESTINATION Resources FILES ${packaging}/deb/manifest)

# The manifests: one line per file the package puts in the application folder, the manifest included.
# The updater touches no folder without one and moves or deletes no file it does not list.
get_property(application_files GLOBAL PROPERTY SENTREL_MANIFEST_application)
foreach(package archive deb)
  if(package STREQUAL "deb")
    get_property(own_files GLOBAL PROPERTY SENTREL_MANIFEST_system)
  else()
    get_property(own_files GLOBAL PROPERTY SENTREL_MANIFEST_${package})
  endif()
  set(lines ${application_files} ${own_files})
  list(JOIN lines "\n" lines)
  file(GENERATE OUTPUT ${packaging}/${package}/manifest
    CONTENT "# Sentrel Client manifest: the files of this application folder, relative to it.\n${lines}\n")
endforeach()

# The entries of a system-wide installation: the menu, and the start at login. TryExec lets a session
# skip the autostart entry that stays behind (a conffile) once the package is removed.
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/sentrel-client.desktop.in ${packaging}/sentrel-client.desktop @ONLY)
install(FILES ${packaging}/sentrel-client.desktop DESTINATION /usr/share/applications ${system_only})
install(FILES ${packaging}/sentrel-client.desktop DESTINATION /etc/xdg/autostart ${system_only})

set(CPACK_PACKAGE_NAME sentrel-client)
set(CPACK_PACKAGE_VENDOR Sentrel)
set(CPACK_PACKAGE_VERSION ${SENTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Sentrel emergency notification service")
# The paragraph under the summary; Debian wants its lines short, so they are broken here.
set(CPACK_PACKAGE_DESCRIPTION "\
A small button bar that stays on top of all windows: one click raises a\n\
lockdown, medical or fire alert. Alerts raised elsewhere play their group's\n\
sound and open a popup that flashes until touched; alerts with a chat let\n\
everybody who sees them talk in the popup. The client logs in to the cloud\n\
service over HTTPS and keeps an enciphered link to its site's client handler.")
set(CPACK_PACKAGE_FILE_NAME sentrel-client-${SENTREL_PACKAGE_VERSION}-linux)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
# Which components each package gets, and where, is set per generator there.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/PerGenerator.cmake)
set(CPACK_SENTREL_DEB_PREFIX ${SENTREL_DEB_PREFIX}) # only CPACK_ variables reach that file
# Folders a package creates are 0755 whatever the umask of the one who makes it.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/StagingModes.cmake)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Sentrel Client maintainers <client@sentrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Alert sounds play through the multimedia plugins, which no library links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5multimedia5-plugins, gstreamer1.0-plugins-good")
# A remembered login keeps its ticket in a Secret Service keyring (KWallet's own on KDE desktops, which
# already have libkf5wallet-bin; naming the wallet's manager instead would pull in gnome-keyring there).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | libkf5wallet-bin")
# The administrator edits the installation's settings and the autostart entry: an upgrade keeps them.
file(WRITE ${packaging}/deb/conffiles
  "${SENTREL_DEB_CONFIG_DIR}/sconfig.ini\n/etc/xdg/autostart/sentrel-client.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/deb/conffiles)

# What Debian asks of every package: the copyright, a changelog (a package without a Debian revision
# has changelog.gz, compressed without a time stamp so that the same sources make the same package)
# and the overrides of lintian's findings that this package makes on purpose.
set(doc /usr/share/doc/sentrel-client)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/copyright DESTINATION ${doc} ${system_only})
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${packaging}/deb/changelog @ONLY)
if(NOT EXISTS ${packaging}/deb/changelog.gz OR ${packaging}/deb/changelog IS_NEWER_THAN ${packaging}/deb/changelog.gz)
  find_program(SENTREL_GZIP gzip REQUIRED)
  execute_process(COMMAND ${SENTREL_GZIP} -9 -n -c ${packaging}/deb/changelog
    OUTPUT_FILE ${packaging}/deb/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
endif()
install(FILES ${packaging}/deb/changelog.gz DESTINATION ${doc} ${system_only})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/lintian-overrides DESTINATION /usr/share/lintian/overrides
  RENAME sentrel-client ${system_only})

include(CPack)
