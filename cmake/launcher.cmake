# brackle-sim: starts the ether hub and one tarnwick per station of a
# topology file. It runs the programs from its own directory (build/bin).
# tarnwick_launcher holds the plan and the mesh runtime (child processes,
# ports, run directory), so the scenario runner and a web view reuse them.
get_filename_component(launcher_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_library(tarnwick_launcher STATIC
  ${launcher_root}/sim/launcher/launch_plan.cpp
  ${launcher_root}/sim/launcher/process.cpp
  ${launcher_root}/sim/launcher/launch_threads.cpp
  ${launcher_root}/sim/launcher/task_ids.cpp
  ${launcher_root}/sim/launcher/ports.cpp
  ${launcher_root}/sim/launcher/run_files.cpp
  ${launcher_root}/sim/launcher/stored_prefs.cpp
  ${launcher_root}/sim/launcher/mesh_runtime.cpp
  ${launcher_root}/sim/launcher/hub_client.cpp
  ${launcher_root}/sim/launcher/mesh_control.cpp
  ${launcher_root}/sim/launcher/shared_companion.cpp
  ${launcher_root}/sim/launcher/web_server.cpp
  ${launcher_root}/sim/ether/link_budget.cpp)  # the map's link margins
target_include_directories(tarnwick_launcher PUBLIC ${launcher_root}/sim/launcher)
target_link_libraries(tarnwick_launcher PUBLIC tarnwick_client tarnwick_ether brackle_common nlohmann_json::nlohmann_json)
find_package(Threads REQUIRED)
target_link_libraries(tarnwick_launcher PUBLIC Threads::Threads)

add_executable(brackle-sim
  ${launcher_root}/sim/launcher/main.cpp
  ${launcher_root}/sim/launcher/launch_command.cpp
  ${launcher_root}/sim/launcher/view_command.cpp)
target_link_libraries(brackle-sim PRIVATE tarnwick_scenario tarnwick_launcher tarnwick_ether tarnwick_version CLI11::CLI11)
if(TARGET tarnwick AND TARGET brackle-ether)
  add_dependencies(brackle-sim tarnwick brackle-ether)
endif()

# The web page's files, laid out as an install has them: share/brackle-sim/web
# beside bin/, where brackle-sim looks by default. Copied at every build.
add_custom_target(brackle_web_files ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${launcher_root}/sim/web/static
          ${CMAKE_BINARY_DIR}/share/brackle-sim/web
  COMMENT "web view files")
add_dependencies(brackle-sim brackle_web_files)
