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

set(QRVN_INSTALL_FULL_CONFDIR ${QRVN_INSTALL_CONFDIR})
if(NOT IS_ABSOLUTE ${QRVN_INSTALL_FULL_CONFDIR})
  set(QRVN_INSTALL_FULL_CONFDIR ${CMAKE_INSTALL_PREFIX}/${QRVN_INSTALL_CONFDIR})
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/quorvane.service.in ${CMAKE_BINARY_DIR}/packaging/quorvane.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvane.service DESTINATION lib/systemd/system)

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "The Quorvane developers")
set(CPACK_PACKAGE_CONTACT "The Quorvane developers <quorvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small IRC server with WebSocket listeners and a web client")
set(CPACK_PACKAGE_FILE_NAME quorvane_${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the service's user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS openssl)
configure_file(${CMAKE_SOURCE_DIR}/packaging/postinst.in ${CMAKE_BINARY_DIR}/packaging/postinst @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
