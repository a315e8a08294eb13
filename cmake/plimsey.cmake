# Simulation commons (the ether datagrams, LoRa airtime and levels), shared by
# the emulated chip and the ether hub, and libplimsey-sx1262.so, the emulated
# SX1262 on the simulated ether that the node program links.
get_filename_component(plimsey_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_library(brackle_common STATIC
  ${plimsey_root}/sim/common/clock_wire.cpp
  ${plimsey_root}/sim/common/ether_wire.cpp
  ${plimsey_root}/sim/common/lora_airtime.cpp
  ${plimsey_root}/sim/common/lora_levels.cpp
  ${plimsey_root}/sim/common/stamped_receive.cpp
  ${plimsey_root}/sim/common/topology_keys.cpp)
target_include_directories(brackle_common PUBLIC ${plimsey_root}/sim/common)
set_target_properties(brackle_common PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The chip and the station link, as a static library so the unit tests can
# reach the chip directly; the shared library adds the C functions and the
# thread, and exports nothing else.
add_library(plimsey_core STATIC
  ${plimsey_root}/sim/plimsey/air.cpp
  ${plimsey_root}/sim/plimsey/station_link.cpp
  ${plimsey_root}/sim/plimsey/sx1262_chip.cpp
  ${plimsey_root}/sim/plimsey/sx1262_radio.cpp)
target_include_directories(plimsey_core PUBLIC ${plimsey_root}/sim/plimsey)
target_link_libraries(plimsey_core PUBLIC brackle_common)
set_target_properties(plimsey_core brackle_common PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(plimsey-sx1262 SHARED ${plimsey_root}/sim/plimsey/plimsey.cpp)
target_include_directories(plimsey-sx1262 PUBLIC ${plimsey_root}/sim/plimsey)
target_link_libraries(plimsey-sx1262 PRIVATE plimsey_core Threads::Threads)
set_target_properties(plimsey-sx1262 PROPERTIES
  OUTPUT_NAME plimsey-sx1262
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
