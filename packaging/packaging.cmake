# Installation and the Debian package. `cmake --install <build>` puts pellux in
# <prefix>/bin and its systemd units in <prefix>/lib/systemd/system; `cpack -G DEB` (in
# the build directory) packs the same tree under /usr as pellux_<version>_<arch>.deb.
include(GNUInstallDirs)

# Installing and packing take what is built and build nothing: a build tree with the tests
# and benchmarks configured would otherwise build all of them before every cpack. Build
# pellux first (cmake --build <build> --target pellux); a missing one fails the install.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS pellux RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The service unit names the installed executable, so it is written when the prefix is
# known: at install time, not at configuration.
install(CODE "
  set(PELLUX_UNIT_SOURCE_DIR \"${CMAKE_CURRENT_LIST_DIR}/systemd\")
  set(PELLUX_UNIT_WORK_DIR \"${CMAKE_BINARY_DIR}/packaging/systemd\")
  set(PELLUX_UNIT_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_units.cmake)

set(PELLUX_PACKAGE_MAINTAINER "Pellux maintainers <pellux@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellux)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLUX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLUX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MongoDB proxy daemon in front of one replica set")
set(CPACK_PACKAGE_DESCRIPTION
    "Pellux accepts MongoDB clients on one port as if it were a single server and\n"
    "serves them through authenticated connection pools to the members of one\n"
    "replica set: reads go to secondaries, everything else to the primary. It loads\n"
    "its settings from a table service, records slow queries, sends StatsD metrics\n"
    "and hands its listening socket to a new process on SIGHUP. Ships systemd units\n"
    "for socket activation (pellux.socket, pellux.service).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# HTTPS to the table service and the release registry checks certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The package installs under /usr. Staged through DESTDIR, the install scripts see /usr
# itself as the prefix, so the service unit names /usr/bin/pellux (not the staging copy).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# The dependencies are those of the shared libraries pellux links, as dpkg-shlibdeps
# (package dpkg-dev) finds them; without it, the ones a bookworm build links.
find_program(PELLUX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PELLUX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libssl3, libcurl4")
endif()
# cpack --config CPackSourceConfig.cmake packs the sources without build trees, the
# npm packages the tests install and fuzzing's work files.
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/\\.git$" "/build[^/]*/" "/node_modules/"
    "__pycache__/" "/fuzz/corpus-work/")
include(CPack)
