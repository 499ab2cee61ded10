# The Debian package (cpack -G DEB from a Release build of its own; never
# from the sanitizer build of the tests).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelvano)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "trelvano maintainers")
set(CPACK_PACKAGE_CONTACT "trelvano maintainers <maintainers@users.noreply.c-seed-e7058abb.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "outbound-message daemon of an access-control installation")
set(CPACK_PACKAGE_DESCRIPTION "trelvano takes the messages other programs of the installation queue in
its PostgreSQL database (visitor invitations with a QR-code card, parcel
notices with photos, report notices) and posts them over HTTPS to the
installation's messaging endpoint, writing each outcome back into the
queue. One instance, trelvano@<client>.service, runs per installation.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries are found by dpkg-shlibdeps from the binary itself; what is not a
# library is named here: the card's font (found by name through fontconfig),
# the system trust store the messaging hosts are checked against, and the
# /bin/kill the unit's ExecReload= runs (a minimal Debian lacks it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, ca-certificates, procps")
# trelvano-metrics@.timer writes for its textfile collector.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
# The files under /etc, /lib and /usr/lib have absolute destinations.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
