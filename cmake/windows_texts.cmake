# Writes the manual page as plain text (no bold, underlining or colour codes), and copies the
# Windows user's texts (README, batch file), all with CR LF line ends, as Windows editors and
# cmd.exe take them.
# -DMANUAL=page -DMANUAL_TEXT=target -DTEXTS="source|target;..."
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-c -P-b -P-u ${MANUAL}
  OUTPUT_VARIABLE manual RESULT_VARIABLE failed ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "groff could not format ${MANUAL}")
endif()
function(write_with_crlf text target)
  string(REPLACE "\r\n" "\n" crlf "${text}")
  string(REPLACE "\n" "\r\n" crlf "${crlf}")
  file(WRITE ${target} "${crlf}")
endfunction()
write_with_crlf("${manual}" ${MANUAL_TEXT})
foreach(pair IN LISTS TEXTS)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  file(READ ${source} text)
  write_with_crlf("${text}" ${target})
endforeach()
