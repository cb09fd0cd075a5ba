# The Windows package: `cpack` makes a zip of one folder that holds both programs side by side,
# the README and the manual page as text with CR LF line ends, and the sample page, so that
# `grelmota sample` runs in the unpacked folder.

find_program(GRELMOTA_GROFF groff REQUIRED)
set(grelmota_manual_text ${PROJECT_BINARY_DIR}/grelmota.txt)
set(grelmota_readme_text ${PROJECT_BINARY_DIR}/README.txt)
add_custom_command(OUTPUT ${grelmota_manual_text} ${grelmota_readme_text}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${GRELMOTA_GROFF}
    -DMANUAL=${PROJECT_SOURCE_DIR}/docs/grelmota.1 -DMANUAL_TEXT=${grelmota_manual_text}
    -DREADME=${PROJECT_SOURCE_DIR}/README.md -DREADME_TEXT=${grelmota_readme_text}
    -P ${CMAKE_CURRENT_LIST_DIR}/windows_texts.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/grelmota.1 ${PROJECT_SOURCE_DIR}/README.md
    ${CMAKE_CURRENT_LIST_DIR}/windows_texts.cmake
  VERBATIM)
add_custom_target(grelmota_windows_texts ALL
  DEPENDS ${grelmota_manual_text} ${grelmota_readme_text})

install(FILES ${grelmota_readme_text} ${grelmota_manual_text}
  ${PROJECT_SOURCE_DIR}/examples/sample.htm DESTINATION .)

set(CPACK_PACKAGE_NAME grelmota)
set(CPACK_PACKAGE_VENDOR "Die grelmota-Autoren")
set(CPACK_PACKAGE_FILE_NAME grelmota-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
