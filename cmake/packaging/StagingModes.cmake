# Run by cpack once the package's files are staged, before it packs them. Installing creates folders
# with the umask of whoever runs cpack, and the packages carry those modes: under umask 077 the Debian
# package would make /opt/sentrel-client a folder no user can enter. Every staged folder is 0755.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
