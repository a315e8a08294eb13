# The ether hub: its radio model and medium as a library (tested and
# benchmarked without sockets) and the brackle-ether program around it.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
get_filename_component(ether_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_library(tarnwick_ether STATIC
  ${ether_root}/sim/ether/radio_model.cpp
  ${ether_root}/sim/ether/topology.cpp
  ${ether_root}/sim/ether/reach_index.cpp
  ${ether_root}/sim/ether/medium.cpp
  ${ether_root}/sim/ether/medium_capture.cpp
  ${ether_root}/sim/ether/pcap_writer.cpp
  ${ether_root}/sim/ether/mesh_header.cpp
  ${ether_root}/sim/ether/event_log.cpp
  ${ether_root}/sim/ether/record_writer.cpp
  ${ether_root}/sim/ether/control.cpp
  ${ether_root}/sim/ether/metrics.cpp
  ${ether_root}/sim/ether/link_budget.cpp
  ${ether_root}/sim/ether/hub.cpp
  ${ether_root}/sim/ether/hub_clock.cpp
  ${ether_root}/sim/ether/hub_virtual.cpp)
target_include_directories(tarnwick_ether PUBLIC ${ether_root}/sim/ether)
target_link_libraries(tarnwick_ether PUBLIC brackle_common nlohmann_json::nlohmann_json PkgConfig::SODIUM
  PkgConfig::HTTPLIB Threads::Threads)

# --links reads each station's radio as brackle-sim plans it (tarnwick_launcher).
add_executable(brackle-ether ${ether_root}/sim/ether/main.cpp ${ether_root}/sim/ether/links_command.cpp)
target_link_libraries(brackle-ether PRIVATE tarnwick_ether tarnwick_launcher tarnwick_version CLI11::CLI11)
