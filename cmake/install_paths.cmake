# Run by `cmake --install` (and cpack): writes the files that name installed paths, for the prefix of this
# install, and installs them. The caller sets QRVN_SOURCE_DIR, QRVN_BINARY_DIR, QRVN_VERSION and the install
# directories as the build has them (QRVN_BINDIR, QRVN_DOCDIR, QRVN_DATADIR, QRVN_MANDIR, QRVN_CONFDIR), each
# relative to the prefix or absolute.

function(qrvn_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

qrvn_full_path(CMAKE_INSTALL_FULL_BINDIR "${QRVN_BINDIR}")
qrvn_full_path(CMAKE_INSTALL_FULL_DOCDIR "${QRVN_DOCDIR}")
qrvn_full_path(CMAKE_INSTALL_FULL_DATADIR "${QRVN_DATADIR}")
qrvn_full_path(QRVN_INSTALL_FULL_CONFDIR "${QRVN_CONFDIR}")
qrvn_full_path(QRVN_MAN_DESTINATION "${QRVN_MANDIR}")
set(PROJECT_VERSION "${QRVN_VERSION}")

set(written "${QRVN_BINARY_DIR}/install-time")
configure_file("${QRVN_SOURCE_DIR}/packaging/quorvane.service.in" "${written}/quorvane.service" @ONLY)
configure_file("${QRVN_SOURCE_DIR}/packaging/quorvane.8.in" "${written}/quorvane.8" @ONLY)
execute_process(COMMAND gzip -9nf "${written}/quorvane.8" RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip ${written}/quorvane.8 failed")
endif()
file(INSTALL "${written}/quorvane.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${written}/quorvane.8.gz" DESTINATION "${QRVN_MAN_DESTINATION}/man8")
