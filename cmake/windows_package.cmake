# The Windows package: `cpack` makes a zip of one folder that holds both programs side by side,
# the README for Windows users, the batch file that runs grelmota over a folder of pages and the
# manual page as text, each with CR LF line ends, and the sample page, so that `grelmota
# sample` runs in the unpacked folder.

find_program(GRELMOTA_GROFF groff REQUIRED)
set(grelmota_windows_sources ${PROJECT_SOURCE_DIR}/packaging/windows)
set(grelmota_manual_text ${PROJECT_BINARY_DIR}/grelmota.txt)
set(grelmota_readme_text ${PROJECT_BINARY_DIR}/README.txt)
set(grelmota_batch_file ${PROJECT_BINARY_DIR}/grelmota-all.bat)
add_custom_command(OUTPUT ${grelmota_manual_text} ${grelmota_readme_text} ${grelmota_batch_file}
  COMMAND ${CMAKE_COMMAND} -DGROFF=${GRELMOTA_GROFF}
    -DMANUAL=${PROJECT_SOURCE_DIR}/docs/grelmota.1 -DMANUAL_TEXT=${grelmota_manual_text}
    "-DTEXTS=${grelmota_windows_sources}/README.txt|${grelmota_readme_text};${grelmota_windows_sources}/grelmota-all.bat|${grelmota_batch_file}"
    -P ${CMAKE_CURRENT_LIST_DIR}/windows_texts.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/grelmota.1 ${grelmota_windows_sources}/README.txt
    ${grelmota_windows_sources}/grelmota-all.bat ${CMAKE_CURRENT_LIST_DIR}/windows_texts.cmake
  VERBATIM)
add_custom_target(grelmota_windows_texts ALL
  DEPENDS ${grelmota_manual_text} ${grelmota_readme_text} ${grelmota_batch_file})

install(FILES ${grelmota_readme_text} ${grelmota_manual_text} ${grelmota_batch_file}
  ${PROJECT_SOURCE_DIR}/examples/sample.htm DESTINATION .)

set(CPACK_PACKAGE_NAME grelmota)
set(CPACK_PACKAGE_VENDOR "Die grelmota-Autoren")
set(CPACK_PACKAGE_FILE_NAME grelmota-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
