# What `cmake --install` puts on a server: the stripped daemon, the systemd
# template units (the daemon, and its queue metrics with their timer,
# disabled until an operator enables them), the system user and directory
# snippets, the example
# settings, the schema, the manual page and the documentation.
#
# systemd and the package manager read their files from fixed places, so
# those destinations are absolute whatever the prefix; stage an install
# elsewhere with DESTDIR (DESTDIR=/tmp/root cmake --install build).

# The binary carries no symbols on a server; a debugger uses the build tree.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS trelvano RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

pkg_get_variable(TRELVANO_UNIT_DIR systemd systemdsystemunitdir)
if(NOT TRELVANO_UNIT_DIR)
  set(TRELVANO_UNIT_DIR /lib/systemd/system)
endif()
set(TRELVANO_EXEC ${CMAKE_INSTALL_FULL_SBINDIR}/trelvano)
configure_file(${CMAKE_SOURCE_DIR}/packaging/trelvano@.service
  ${CMAKE_BINARY_DIR}/packaging/trelvano@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/trelvano@.service DESTINATION ${TRELVANO_UNIT_DIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/trelvano-metrics@.service
  ${CMAKE_BINARY_DIR}/packaging/trelvano-metrics@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/trelvano-metrics@.service packaging/trelvano-metrics@.timer
  DESTINATION ${TRELVANO_UNIT_DIR})
install(FILES packaging/trelvano.sysusers DESTINATION /usr/lib/sysusers.d RENAME trelvano.conf)
install(FILES packaging/trelvano.tmpfiles DESTINATION /usr/lib/tmpfiles.d RENAME trelvano.conf)

# It holds a database password: never readable by others. The maintainer
# scripts give the file to group trelvano.
install(FILES scripts/trelvano.env.example
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/trelvano
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

install(FILES db/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/trelvano)

# Debian wants manual pages and changelogs compressed, reproducibly (-n: no
# name or time stamp in the archive).
find_program(TRELVANO_GZIP gzip REQUIRED)
set(TRELVANO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/trelvano)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/trelvano.8.gz
  COMMAND ${TRELVANO_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/trelvano.8
          > ${CMAKE_BINARY_DIR}/packaging/trelvano.8.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/trelvano.8)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${TRELVANO_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
          > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
add_custom_target(trelvano_docs ALL DEPENDS
  ${CMAKE_BINARY_DIR}/packaging/trelvano.8.gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/trelvano.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz packaging/copyright
  docs/operations.md DESTINATION ${TRELVANO_DOC_DIR})
