# Runs at install time (cmake --install, cpack): writes the systemd units with the
# executable's path under the prefix being installed to, which is only known then
# (cmake --install --prefix and cpack choose it after configuration), and installs them
# into <prefix>/lib/systemd/system, a directory systemd reads for /usr and /usr/local.
# Set by the install rule before this script: PELLUX_UNIT_SOURCE_DIR (the templates),
# PELLUX_UNIT_WORK_DIR (where the written units are kept), PELLUX_UNIT_BINDIR_REL (the
# install's bin directory, relative to the prefix or absolute).
if(IS_ABSOLUTE "${PELLUX_UNIT_BINDIR_REL}")
  set(PELLUX_UNIT_BINDIR "${PELLUX_UNIT_BINDIR_REL}")
else()
  set(PELLUX_UNIT_BINDIR "${CMAKE_INSTALL_PREFIX}/${PELLUX_UNIT_BINDIR_REL}")
endif()
cmake_path(NORMAL_PATH PELLUX_UNIT_BINDIR)
string(REGEX REPLACE "(.)/$" "\\1" PELLUX_UNIT_BINDIR "${PELLUX_UNIT_BINDIR}")
configure_file("${PELLUX_UNIT_SOURCE_DIR}/pellux.service.in"
               "${PELLUX_UNIT_WORK_DIR}/pellux.service" @ONLY)
configure_file("${PELLUX_UNIT_SOURCE_DIR}/pellux.socket"
               "${PELLUX_UNIT_WORK_DIR}/pellux.socket" COPYONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${PELLUX_UNIT_WORK_DIR}/pellux.socket" "${PELLUX_UNIT_WORK_DIR}/pellux.service")
