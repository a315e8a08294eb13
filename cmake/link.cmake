# Framed link and companion streams: the frame link over a byte stream, the link
# manager, the TCP/pty/stdio stream and the simulation console stream.
add_library(tarnwick_link STATIC
  ${CMAKE_SOURCE_DIR}/src/helpers/ArduinoSerialInterface.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/MultiSerialInterface.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino/PosixSerial.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino/PtyLink.cpp
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262/SimSerialPort.cpp)
target_include_directories(tarnwick_link PUBLIC
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/src/helpers
  ${CMAKE_SOURCE_DIR}/radio/portduino
  ${CMAKE_SOURCE_DIR}/variants/brackle_sx1262)
# tarnwick_host (defined later) supplies the wake event.
target_link_libraries(tarnwick_link PUBLIC tarnwick_portduino tarnwick_host Threads::Threads)
