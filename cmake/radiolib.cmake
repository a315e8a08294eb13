# Driver kit: hardware layer, module, PhysicalLayer, SX126x/SX1262 drivers.
# The Arduino hardware layer joins when the host framework is built.
set(radiolib_dir ${CMAKE_SOURCE_DIR}/platform/radiolib)
add_library(tarnwick_radiolib STATIC
  ${radiolib_dir}/Module.cpp
  ${radiolib_dir}/PhysicalLayer.cpp
  ${radiolib_dir}/SX126x.cpp
  ${radiolib_dir}/SX1262.cpp)
target_include_directories(tarnwick_radiolib PUBLIC ${radiolib_dir})
if(TARGET tarnwick_portduino)
  target_sources(tarnwick_radiolib PRIVATE ${radiolib_dir}/ArduinoHal.cpp)
  target_link_libraries(tarnwick_radiolib PUBLIC tarnwick_portduino)
  target_compile_definitions(tarnwick_radiolib PUBLIC TARNWICK_RADIOLIB_ARDUINO=1)
endif()
