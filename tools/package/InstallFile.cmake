# Puts one file into the package: cmake -DSOURCE=… -DDESTINATION=… -DMODE=644|755 -P InstallFile.cmake
# The copy goes to a temporary name first and is renamed over the old one, so a host running from the package keeps
# its executable (a write into a running executable fails with "text file busy") and nobody sees half a file.
get_filename_component(directory "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
set(temporary "${DESTINATION}.partial")
file(COPY_FILE "${SOURCE}" "${temporary}")
if(MODE STREQUAL "755")
    file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                          WORLD_EXECUTE)
else()
    file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(RENAME "${temporary}" "${DESTINATION}")
