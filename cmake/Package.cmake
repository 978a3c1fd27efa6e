# The Debian packages, built by CPack from the install rules: scripts/package makes them.
#
# Two packages, as Debian splits a library's development files from its programs. pelio (the
# install component pelio): the helper and its units, pelioctl, pelio-exporter and pelio-codesign,
# the polkit actions, the sysusers.d files, manual pages and bash completion. libpelio-dev (the
# component dev): the client library's static archives, its headers and its CMake package
# (pelio_sign_target included, which runs pelio's pelio-codesign). pelio's maintainer scripts make
# the group, give the clients their group and mode, and enable and start the socket as debhelper's
# would; libpelio-dev has none.
include(GNUInstallDirs)

set(PELIO_PACKAGE_MAINTAINER "Pelio maintainers <pelio@example.com>" CACHE STRING
    "Maintainer field of the Debian package")
set(PELIO_PACKAGE_HOMEPAGE "https://example.com/pelio" CACHE STRING "Homepage of the Debian package")
set(PELIO_PACKAGE_COPYRIGHT "2026 the Pelio developers" CACHE STRING "Copyright holder named in the package")
set(PELIO_PACKAGE_LICENSE "proprietary" CACHE STRING "License short name for the package's copyright file")
set(PELIO_PACKAGE_LICENSE_TEXT "All rights reserved." CACHE STRING "The license's text, on one line")

set(_debian ${CMAKE_BINARY_DIR}/packaging/debian)
set(PELIO_SYSUSERS_NAME pelio.conf)
if(TARGET pelio-exporter)
  string(APPEND PELIO_SYSUSERS_NAME " pelio-exporter.conf")
endif()
# The signed clients, which postinst makes set-group-ID to the client group.
set(PELIO_PACKAGE_CLIENTS)
foreach(_client IN ITEMS pelioctl pelioctl-view)
  if(TARGET ${_client})
    list(APPEND PELIO_PACKAGE_CLIENTS "${CMAKE_INSTALL_FULL_BINDIR}/${_client}")
  endif()
endforeach()
if(TARGET pelio-exporter)
  list(APPEND PELIO_PACKAGE_CLIENTS "${CMAKE_INSTALL_FULL_BINDIR}/pelio-exporter")
endif()
list(JOIN PELIO_PACKAGE_CLIENTS " " PELIO_PACKAGE_CLIENTS)
if(NOT PELIO_HELPER_UNIT)
  message(FATAL_ERROR "packaging/ must be added before the package is described")
endif()
foreach(_script IN ITEMS postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${_script}.in ${_debian}/${_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

# Debian's place for the copyright file and the changelog of a native package.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_debian}/copyright @ONLY)
# The configure time, or SOURCE_DATE_EPOCH where a reproducible build sets it.
string(TIMESTAMP PELIO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_debian}/changelog @ONLY)
add_custom_command(OUTPUT ${_debian}/changelog.gz
  COMMAND gzip -9 -n -k -f ${_debian}/changelog
  DEPENDS ${_debian}/changelog
  VERBATIM)
add_custom_target(pelio-package-docs ALL DEPENDS ${_debian}/changelog.gz)
# Each package carries both in a folder of its own name.
install(FILES ${_debian}/copyright ${_debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pelio)
install(FILES ${_debian}/copyright ${_debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libpelio-dev
        COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelio)
# One .deb per install component, each under its own name.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL pelio dev)
set(CPACK_DEBIAN_PELIO_PACKAGE_NAME pelio)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpelio-dev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELIO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELIO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PELIO_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PELIO_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line is the synopsis; CPack indents the others as the extended description.
set(CPACK_DEBIAN_PELIO_DESCRIPTION "privileged helper of the Pelio process monitor
A small root daemon, started through its systemd socket, that takes
snapshots of every process and sends signals, changes priorities,
enables or disables units and flushes the DNS caches for one signed
client. The package holds the helper and its units, the command-line
client pelioctl with its live view, pelio-codesign and the polkit
actions.
.
pelio-exporter serves the same figures as Prometheus metrics, from a
socket unit on the loopback addresses that is installed but not enabled.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the Pelio helper (development files)
The static library a client application links to talk to the Pelio
helper: the handshake and the six requests, with callbacks or blocking,
reconnecting when the helper restarts. With its headers and a CMake
package: find_package(Pelio) gives Pelio::PelioClient, and
pelio_sign_target signs a client after every link with the pelio-codesign
of the pelio package.")
# Shared-library dependencies as dpkg-shlibdeps finds them; the rest is what the scripts run, and
# the curses library the live view opens at run time (dpkg-shlibdeps sees only what is linked).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PELIO_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers, init-system-helpers (>= 1.54~), libncursesw6")
set(CPACK_DEBIAN_PELIO_PACKAGE_RECOMMENDS "polkitd")
set(CPACK_DEBIAN_PELIO_PACKAGE_CONTROL_EXTRA "${_debian}/postinst;${_debian}/prerm;${_debian}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What PelioConfig.cmake finds again (Threads with the C library, simdjson by its CMake package,
# utf8proc through pkg-config), and pelio itself at the same version: pelio_sign_target runs its
# pelio-codesign, and the headers speak the protocol of that version's helper.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "pelio (= ${PROJECT_VERSION}), libsimdjson-dev, libutf8proc-dev, pkgconf | pkg-config")
# The build gives the clients their group where it can; in the package they are plain root:root
# 0755 until postinst has made the group.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/plain-clients.cmake)
include(CPack)
