# Installation and the Debian package. `cmake --install` puts the service and its client in
# bin/, their man pages in share/man/man1/, the systemd unit in lib/systemd/system/, the unit's
# user in lib/sysusers.d/ and the example configuration as config.yaml in the unit's working
# directory: /etc/moxname under the prefix /usr (the package's), <prefix>/etc/moxname otherwise.
# `cpack -G DEB` packs the same files for /usr, its binaries stripped and their debug
# information in a -dbgsym package (.ddeb); `cmake --install --strip` strips them too.
include(GNUInstallDirs)

install(TARGETS moxname moxname-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/moxname.sysusers
  DESTINATION lib/sysusers.d RENAME moxname.conf)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.example.yaml
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Paths that depend on the prefix given at install time (the package's is /usr): the unit with
# the binary's path and its working directory, and the configuration in that directory.
install(CODE "set(MOX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(MOX_STAGING_DIR \"${PROJECT_BINARY_DIR}/packaging\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_config.cmake)

# The version of the package and the man pages (moxname --version prints the same).
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.1.0)
endif()

# Man pages from each binary's --help, "program|one-line summary"; the version line is the
# package's (moxname-call has no --version, and moxname's carries the build time).
set(MOX_MAN_PAGES "moxname|server names for the platform's game servers"
  "moxname-call|call the moxname service's RPC methods by hand")
find_program(MOX_HELP2MAN help2man)
find_program(MOX_GZIP gzip)
if(MOX_HELP2MAN AND MOX_GZIP)
  set(man_pages)
  foreach(entry IN LISTS MOX_MAN_PAGES)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 prog)
    list(GET entry 1 summary)
    set(page ${PROJECT_BINARY_DIR}/man/${prog}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${MOX_HELP2MAN} --no-info --section 1 --name ${summary}
        --version-string "${prog} ${CPACK_PACKAGE_VERSION}" --output ${page}
        $<TARGET_FILE:${prog}>
      COMMAND ${MOX_GZIP} -9nf ${page}
      DEPENDS ${prog}
      COMMENT "help2man: ${prog}.1"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man or gzip not found: no man pages are built or installed")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME moxname)
set(CPACK_PACKAGE_CONTACT "moxname developers <moxname@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server names for the game servers of a multi-server platform")
set(CPACK_PACKAGE_DESCRIPTION "moxname hands out the server names of a MySQL table to the game \
servers that ask over RPC, and takes a name back unless its server joins the platform's center \
server in time.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, for the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# The tests (label packaging; each starts what it needs). The package and the install check what
# is shipped, so the sanitizer builds leave them out.
if(MOX_TESTS)
  set(dir ${PROJECT_SOURCE_DIR}/tests/packaging)
  add_test(NAME packaging.run_local
    COMMAND bash ${dir}/run_local_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set(packaging_tests packaging.run_local)
  if(NOT MOX_SANITIZE AND NOT MOX_TSAN)
    add_test(NAME packaging.deb
      COMMAND bash ${dir}/package_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    add_test(NAME packaging.install
      COMMAND bash ${dir}/install_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    add_test(NAME packaging.no_tests
      COMMAND bash ${dir}/no_tests_test.sh ${PROJECT_SOURCE_DIR})
    list(APPEND packaging_tests packaging.deb packaging.install packaging.no_tests)
  endif()
  set_tests_properties(${packaging_tests} PROPERTIES LABELS packaging TIMEOUT 300)
endif()
