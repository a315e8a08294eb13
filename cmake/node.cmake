# The companion service (MyMesh) as a library of its own, so its tests can
# build nodes without the program's globals, and the node program
# build/bin/tarnwick: the companion example on the brackle variant, linked with
# the emulated chip library libplimsey-sx1262.so.
set(companion_dir ${CMAKE_SOURCE_DIR}/examples/companion_radio)
add_library(tarnwick_companion STATIC
  ${companion_dir}/MyMesh.cpp
  ${companion_dir}/MyMeshCommands.cpp
  ${companion_dir}/MyMeshSettings.cpp
  ${companion_dir}/MyMeshEvents.cpp
  ${companion_dir}/MyMeshPacketLog.cpp
  ${companion_dir}/MyMeshRemote.cpp)
target_include_directories(tarnwick_companion PUBLIC ${companion_dir} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarnwick_companion PUBLIC tarnwick_chat tarnwick_store tarnwick_core tarnwick_portduino
  tarnwick_cayennelpp)

add_executable(tarnwick
  ${companion_dir}/main.cpp
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262/target.cpp)
target_include_directories(tarnwick PRIVATE
  ${companion_dir}
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262)
target_link_libraries(tarnwick PRIVATE
  tarnwick_portduino_main tarnwick_companion tarnwick_link tarnwick_radio tarnwick_host tarnwick_core)
