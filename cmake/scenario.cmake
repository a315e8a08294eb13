# The scenario runner behind `brackle-sim run`: the file format, one run on a
# RunClock, the reports. It drives nodes through the client library and the
# hub through the launcher's MeshRuntime and MeshControl.
get_filename_component(scenario_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_library(tarnwick_scenario STATIC
  ${scenario_root}/sim/scenario/run_clock.cpp
  ${scenario_root}/sim/scenario/scenario_file.cpp
  ${scenario_root}/sim/scenario/node_session.cpp
  ${scenario_root}/sim/scenario/scenario_run.cpp
  ${scenario_root}/sim/scenario/reports.cpp
  ${scenario_root}/sim/scenario/scenario_command.cpp)
target_include_directories(tarnwick_scenario PUBLIC ${scenario_root}/sim/scenario)
target_link_libraries(tarnwick_scenario PUBLIC tarnwick_launcher tarnwick_ether tarnwick_client
  nlohmann_json::nlohmann_json CLI11::CLI11)
