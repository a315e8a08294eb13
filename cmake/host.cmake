# Host integration: wake event, wall clock, boards and start-up banner.
set(build_info_cpp ${CMAKE_BINARY_DIR}/generated/tarnwick_build_info.cpp)
add_custom_target(tarnwick_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${build_info_cpp}
          -P ${CMAKE_SOURCE_DIR}/cmake/host_build_info.cmake
  BYPRODUCTS ${build_info_cpp}
  COMMENT "Build identification")

add_library(tarnwick_host STATIC
  ${CMAKE_SOURCE_DIR}/radio/portduino/idle.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino/PortduinoBoard.cpp
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262/BrackleBoard.cpp
  ${build_info_cpp})
add_dependencies(tarnwick_host tarnwick_build_info)
target_include_directories(tarnwick_host PUBLIC
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/radio/portduino
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262)
target_link_libraries(tarnwick_host PUBLIC tarnwick_portduino)
