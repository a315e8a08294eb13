# Packet core: packets, pool, dispatcher, identities, routing, seen table,
# transport codes. Includes are relative to src/.
file(GLOB core_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/StaticPoolPacketManager.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/SimpleMeshTables.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/TransportKeyStore.cpp)
add_library(tarnwick_core STATIC ${core_sources})
target_include_directories(tarnwick_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarnwick_core PUBLIC PkgConfig::SODIUM PkgConfig::NETTLE)
# The stream forms of LocalIdentity and Utils::printHex use the host
# framework's Stream.
if(TARGET tarnwick_portduino)
  target_link_libraries(tarnwick_core PUBLIC tarnwick_portduino)
endif()
