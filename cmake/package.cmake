# What `cmake --install` puts in place and how CPack makes a Debian package
# of it (scripts/package): netbridge in bin, tapwire in sbin (see
# tools/CMakeLists.txt), the man pages compressed as Debian's policy asks,
# the README, changelog and copyright as documentation, and the service
# (packaging/): its unit, its options in /etc/default/netbridge (a
# conffile), examples of drop-ins, and the maintainer scripts that stop it
# on removal. The package's dependencies are read from the shared
# libraries the binaries link (dpkg-shlibdeps).
install(TARGETS netbridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/examples/low-port.conf packaging/examples/tokens.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Debian 12 keeps units in /lib/systemd/system (the same folder as
# /usr/lib/systemd/system on a merged /usr).
install(FILES packaging/netbridge.service DESTINATION /lib/systemd/system)
install(FILES packaging/netbridge.default DESTINATION /etc/default RENAME netbridge)

# The changelog carries the version of the build, known only at build time.
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in
          -DVERSION_FILE=${NETBRIDGE_GENERATED_DIR}/version.cmake -DOUT=${changelog}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/changelog.cmake
  COMMAND gzip -9nf ${changelog}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in ${NETBRIDGE_GENERATED_DIR}/version.cmake
  VERBATIM)
add_custom_target(netbridge_changelog ALL DEPENDS ${changelog}.gz)
add_dependencies(netbridge_changelog netbridge_version_files)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(NETBRIDGE_MAN_PAGES man/netbridge.1 man/tapwire.8)
set(compressed_pages)
foreach(page ${NETBRIDGE_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  # -n: no name or time stamp inside, so the same page compresses the same.
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND compressed_pages ${out})
endforeach()
add_custom_target(netbridge_man_pages ALL DEPENDS ${compressed_pages})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netbridge)
set(CPACK_PACKAGE_VERSION ${NETBRIDGE_VERSION})
# The version of the binaries as built, which may be newer than the one
# known when the build was configured.
set(CPACK_PROJECT_CONFIG_FILE ${NETBRIDGE_GENERATED_DIR}/version.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "netbridge maintainers <maintainers@netbridge.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network gateway for a virtual machine that runs in a web browser")
# Follows the summary line; CPack indents it and marks the empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "netbridge carries a browser VM's network card over one WebSocket
connection and plays the network beyond it: gateway, DHCP, DNS, and
relays of the guest's TCP and UDP traffic through the host's own sockets.
It needs no privileges.

tapwire joins a Linux TAP device to netbridge, so that a network
namespace, a container or a VM can be its guest.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
include(CPack)
