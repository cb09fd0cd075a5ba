# What `cmake --install` puts in place beyond the two programs, and the Debian package that
# `cpack -G DEB` makes of it: the manual page compressed as Debian keeps manual pages, the
# copyright file and the changelog in the package's documentation folder.

find_program(GRELMOTA_GZIP gzip REQUIRED)
set(grelmota_manual_page ${PROJECT_BINARY_DIR}/grelmota.1.gz)
set(grelmota_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
foreach(pair "${PROJECT_SOURCE_DIR}/docs/grelmota.1|${grelmota_manual_page}"
             "${CMAKE_CURRENT_LIST_DIR}/changelog|${grelmota_changelog}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 packed)
  # -n leaves out the name and time, so that the same source gives the same bytes.
  add_custom_command(OUTPUT ${packed}
    COMMAND ${GRELMOTA_GZIP} -9nc ${source} > ${packed}
    DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(grelmota_documents ALL DEPENDS ${grelmota_manual_page} ${grelmota_changelog})

install(FILES ${grelmota_manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The page describes the interpreter too, so that `man grelmota-command` finds it.
file(CREATE_LINK grelmota.1.gz ${PROJECT_BINARY_DIR}/grelmota-command.1.gz SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/grelmota-command.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(grelmota_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/grelmota)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${grelmota_changelog}
  DESTINATION ${grelmota_doc_dir})
# The static link of the programs is intended (see lintian-overrides).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME grelmota)

set(CPACK_PACKAGE_NAME grelmota)
set(CPACK_PACKAGE_VENDOR "Die grelmota-Autoren")
set(CPACK_PACKAGE_CONTACT "Die grelmota-Autoren <grelmota@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "grelmota copies one HTML file to grelmota.out, leaving out every
comment (openers nest), and reports how many comments and bytes it removed.
Every other byte is copied exactly. Its own command interpreter,
grelmota-command, stages the input as the work file grelmota.inp.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY grelmota)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read off the programs (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
