# The Windows half of grelmota-command, included by ../CMakeLists.txt.
target_sources(grelmota_command_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wide_text.cpp)
target_include_directories(grelmota_command_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(grelmota_command_core PUBLIC
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_sources(grelmota-command PRIVATE ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
# Linked statically (the toolchain file does so): the program needs no runtime library beside it.
