# Host integration: wake event, wall clock, boards and start-up banner.
add_library(tarnwick_host STATIC
  ${CMAKE_SOURCE_DIR}/radio/portduino/idle.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino/PortduinoBoard.cpp
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262/BrackleBoard.cpp)
target_include_directories(tarnwick_host PUBLIC
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/radio/portduino
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262)
target_link_libraries(tarnwick_host PUBLIC tarnwick_portduino tarnwick_version)
