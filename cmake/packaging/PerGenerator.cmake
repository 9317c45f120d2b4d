# Read by cpack once per generator. Each package is one file made of the components that are its own.
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
if(CPACK_GENERATOR STREQUAL "TGZ")
  # The updater's installer: the application folder alone, as the one folder sentrel-client/ at the
  # archive's root, so that unpacking it anywhere makes a folder of its own.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL application archive)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /sentrel-client)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL application system)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_SENTREL_DEB_PREFIX})
endif()
