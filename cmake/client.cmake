# Companion client library and tarnwick-cli. They share no code with the node.
add_library(tarnwick_client STATIC
  ${CMAKE_SOURCE_DIR}/tools/client/link.cpp
  ${CMAKE_SOURCE_DIR}/tools/client/client.cpp)
target_include_directories(tarnwick_client PUBLIC ${CMAKE_SOURCE_DIR}/tools/client)

add_executable(tarnwick-cli ${CMAKE_SOURCE_DIR}/tools/cli/main.cpp)
target_link_libraries(tarnwick-cli PRIVATE tarnwick_client CLI11::CLI11)
