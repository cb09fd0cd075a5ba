# Writes the manual page as plain text (no bold, underlining or colour codes) and the README,
# both with CR LF line ends, as a Windows editor shows them.
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-c -P-b -P-u ${MANUAL}
  OUTPUT_VARIABLE manual RESULT_VARIABLE failed ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "groff could not format ${MANUAL}")
endif()
file(READ ${README} readme)
foreach(pair "manual|${MANUAL_TEXT}" "readme|${README_TEXT}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 text)
  list(GET pair 1 target)
  string(REPLACE "\r\n" "\n" crlf "${${text}}")
  string(REPLACE "\n" "\r\n" crlf "${crlf}")
  file(WRITE ${target} "${crlf}")
endforeach()
