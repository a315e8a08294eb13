# Host framework: process entry, time, random numbers, pins, SPI bus, streams,
# file system, log. Arduino-style headers live directly in platform/portduino/.
set(portduino_dir ${CMAKE_SOURCE_DIR}/platform/portduino)
add_library(tarnwick_portduino STATIC
  ${portduino_dir}/ArduinoCore.cpp
  ${portduino_dir}/FS.cpp
  ${portduino_dir}/HardwareSerial.cpp
  ${portduino_dir}/Logging.cpp
  ${portduino_dir}/PortduinoGPIO.cpp
  ${portduino_dir}/PortduinoMain.cpp
  ${portduino_dir}/Print.cpp
  ${portduino_dir}/ProcessMemory.cpp
  ${portduino_dir}/SPI.cpp
  ${portduino_dir}/Stream.cpp
  ${portduino_dir}/VFS.cpp)
target_include_directories(tarnwick_portduino PUBLIC ${portduino_dir})
target_compile_definitions(tarnwick_portduino PRIVATE
  PORTDUINO_DEFAULT_VERSION="${TARNWICK_VERSION_STRING}")
target_link_libraries(tarnwick_portduino PUBLIC Threads::Threads PRIVATE CLI11::CLI11)

# main() alone, so that test programs with their own main can link the framework.
add_library(tarnwick_portduino_main STATIC ${portduino_dir}/main.cpp)
target_link_libraries(tarnwick_portduino_main PUBLIC tarnwick_portduino)
