# Read by cpack once per generator.
if(CPACK_GENERATOR STREQUAL "TGZ")
  # The updater's installer: the application folder alone, at the archive's root.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL application)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CPACK_SENTREL_DEB_PREFIX})
endif()
