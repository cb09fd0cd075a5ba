# The POSIX half of grelmota-command, included by ../CMakeLists.txt.
target_sources(grelmota_command_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ending_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interpreter_main.cpp)
# The tests of this half reach its headers (copy_bytes.h, unique_fd.h), and grelmota's entry
# the interpreter's whole program (interpreter_main.h), which it runs in its forked child.
target_include_directories(grelmota_command_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The fault matrix builds a second, dynamically linked interpreter from the same main.
set(GRELMOTA_COMMAND_MAIN ${CMAKE_CURRENT_LIST_DIR}/main.cpp CACHE INTERNAL "")
target_sources(grelmota-command PRIVATE ${GRELMOTA_COMMAND_MAIN})

# Started as a program (COMSPEC naming it, or by hand), the interpreter linked statically needs
# no dynamic loader, which halves its start; grelmota without COMSPEC runs its code in a forked
# child and starts it not at all. The sanitizer runtimes cannot be linked so; there only the C++
# runtime is.
if(GRELMOTA_SANITIZE)
  target_link_options(grelmota-command PRIVATE -static-libstdc++ -static-libgcc)
else()
  target_link_options(grelmota-command PRIVATE -static)
endif()
