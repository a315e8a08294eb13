# Radio adapter and SX1262 configuration over the driver kit, the whole-frame
# hardware layer, and the simulated radio backend (pins and SPI of the
# emulated chip).
#   tarnwick_radio_adapter  adapter, SX1262 configuration, WholeFrameHal
#   tarnwick_radio_backend  the backend, without the chip library behind it
#   tarnwick_radio          both, with libplimsey-sx1262.so: what the node links
add_library(tarnwick_radio_adapter STATIC
  ${CMAKE_SOURCE_DIR}/src/helpers/radiolib/RadioLibWrappers.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/radiolib/CustomSX1262.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/radiolib/CustomSX1262Wrapper.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino/WholeFrameHal.cpp)
target_include_directories(tarnwick_radio_adapter PUBLIC
  ${CMAKE_SOURCE_DIR}/src/helpers/radiolib
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino)
target_link_libraries(tarnwick_radio_adapter PUBLIC tarnwick_radiolib tarnwick_core tarnwick_portduino)

add_library(tarnwick_radio_backend STATIC
  ${CMAKE_SOURCE_DIR}/radio/portduino/plimsey_portduino.cpp
  ${CMAKE_SOURCE_DIR}/radio/portduino/plimsey_clock.cpp)
target_include_directories(tarnwick_radio_backend PUBLIC
  ${CMAKE_SOURCE_DIR}/radio/portduino
  ${CMAKE_SOURCE_DIR}/sim/plimsey)
target_link_libraries(tarnwick_radio_backend PUBLIC tarnwick_portduino Threads::Threads)

add_library(tarnwick_radio INTERFACE)
target_link_libraries(tarnwick_radio INTERFACE tarnwick_radio_adapter tarnwick_radio_backend)

# The wake event (rnode_wake) belongs to the host layer and the chip library
# to the plimsey layer, both defined after this one: link them once every
# layer has been read.
function(tarnwick_radio_link_later)
  if(TARGET tarnwick_host)
    target_link_libraries(tarnwick_radio_backend PUBLIC tarnwick_host)
  else()
    target_sources(tarnwick_radio_backend PRIVATE ${CMAKE_SOURCE_DIR}/radio/portduino/idle.cpp)
  endif()
  if(TARGET plimsey-sx1262)
    target_link_libraries(tarnwick_radio INTERFACE plimsey-sx1262)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarnwick_radio_link_later)
