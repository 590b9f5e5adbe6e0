# The web client page, what `cmake --install` puts where, and the Debian package (`cpack -G DEB`).

# webredir's web client mode serves this one file, made from web/ and kept beside the modules.
set(QRVN_WEB_PAGE ${QRVN_MODULE_DIR}/web-client.html)
file(GLOB QRVN_WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
add_custom_command(OUTPUT ${QRVN_WEB_PAGE}
                   COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUT=${QRVN_WEB_PAGE}
                           -P ${CMAKE_SOURCE_DIR}/cmake/web_page.cmake
                   DEPENDS ${QRVN_WEB_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/web_page.cmake
                   COMMENT "Assembling the web client page")
add_custom_target(web_client_page ALL DEPENDS ${QRVN_WEB_PAGE})
if(TARGET webredir)
  add_dependencies(webredir web_client_page)
endif()
install(FILES ${QRVN_WEB_PAGE} DESTINATION ${QRVN_INSTALL_MODULEDIR})

# The example configuration names its certificate relative to itself (tls/), where make-cert.sh puts one.
install(FILES ${CMAKE_SOURCE_DIR}/examples/quorvane.conf DESTINATION ${QRVN_INSTALL_CONFDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-cert.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane/web)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/nginx-websocket.conf.template DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvane.logrotate DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d
        RENAME quorvane)

# Compressed as Debian's policy has changelogs and man pages: gzip -9n, so that the bytes do not change by build.
function(qrvn_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${source} ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()
qrvn_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(QRVN_PACKAGE_GZIPPED ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# quorvane.conf(5) is written from docs/configuration.md by a tool that knows the server's directive table: the
# facts of each directive come from the table, and a directive without a row on the page stops the build.
if(TARGET quorvane_core)
  add_library(qrvn_manpage STATIC ${CMAKE_SOURCE_DIR}/packaging/manpage.cpp)
  target_link_libraries(qrvn_manpage PUBLIC quorvane_core)
  add_executable(make_conf_manpage ${CMAKE_SOURCE_DIR}/packaging/make_conf_manpage.cpp)
  target_link_libraries(make_conf_manpage PRIVATE qrvn_manpage)
  set(QRVN_CONF_MANPAGE ${CMAKE_BINARY_DIR}/man/quorvane.conf.5)
  add_custom_command(OUTPUT ${QRVN_CONF_MANPAGE}
                     COMMAND make_conf_manpage ${CMAKE_SOURCE_DIR}/docs/configuration.md ${PROJECT_VERSION}
                             ${QRVN_CONF_MANPAGE}
                     DEPENDS make_conf_manpage ${CMAKE_SOURCE_DIR}/docs/configuration.md
                     COMMENT "Writing quorvane.conf(5)")
  qrvn_gzip(${QRVN_CONF_MANPAGE} ${QRVN_CONF_MANPAGE}.gz)
  list(APPEND QRVN_PACKAGE_GZIPPED ${QRVN_CONF_MANPAGE}.gz)
  install(FILES ${QRVN_CONF_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
endif()
add_custom_target(package_files ALL DEPENDS ${QRVN_PACKAGE_GZIPPED})

# Files that name installed paths are written as they are installed, for the prefix given then (cmake --install
# --prefix P), not the one the build was configured with.
install(CODE "
  set(QRVN_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(QRVN_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(QRVN_VERSION \"${PROJECT_VERSION}\")
  set(QRVN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QRVN_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(QRVN_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(QRVN_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(QRVN_CONFDIR \"${QRVN_INSTALL_CONFDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_paths.cmake\")
")

set(QRVN_INSTALL_FULL_CONFDIR ${QRVN_INSTALL_CONFDIR})
if(NOT IS_ABSOLUTE ${QRVN_INSTALL_FULL_CONFDIR})
  set(QRVN_INSTALL_FULL_CONFDIR ${CMAKE_INSTALL_PREFIX}/${QRVN_INSTALL_FULL_CONFDIR})
endif()
set(QRVN_INSTALL_FULL_LOGROTATEDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The Quorvane developers")
set(CPACK_PACKAGE_CONTACT "The Quorvane developers <quorvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small IRC server with WebSocket listeners and a web client")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvane is a small, single-threaded IRC server. Its websocket module lets web
browsers and other WebSocket clients (RFC 6455) use ordinary IRC listeners,
with the IRCv3 subprotocols binary.ircv3.net and text.ircv3.net, and honours
the Forwarded header (RFC 7239) of a trusted reverse proxy. It serves a small
web IRC client itself and can relay its clients to an existing IRC network as
a WEBIRC gateway.")
# quorvane_VERSION_ARCH.deb; the debug info is left out (the binaries are stripped).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the service's user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssl, logrotate")
set(QRVN_MAINTAINER_SCRIPTS postinst prerm postrm conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(script ${QRVN_MAINTAINER_SCRIPTS})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
