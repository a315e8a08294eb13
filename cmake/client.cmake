# Companion client library and tarnwick-cli. They share no code with the node.
add_library(tarnwick_client STATIC
  ${CMAKE_SOURCE_DIR}/tools/client/link.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/client.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/commands.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/names.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/frames.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/frame_text.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/virtual_clock.cpp)
target_include_directories(tarnwick_client PUBLIC ${CMAKE_SOURCE_DIR}/tools/client)
target_link_libraries(tarnwick_client PUBLIC nlohmann_json::nlohmann_json)
# The clock messages of the ether protocol, for VirtualClock.
target_link_libraries(tarnwick_client PRIVATE brackle_common)

# One file per group of subcommands; session.cpp holds what they share.
add_executable(tarnwick-cli
  ${CMAKE_SOURCE_DIR}/tools/cli/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/session.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/info.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/contacts.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/messages.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/channels.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/settings.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/remote.cpp
  ${CMAKE_SOURCE_DIR}/tools/cli/maintenance.cpp)
target_link_libraries(tarnwick-cli PRIVATE tarnwick_client tarnwick_version CLI11::CLI11)
