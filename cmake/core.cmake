# Packet core: packets, pool, dispatcher, identities, routing, seen table,
# transport codes. Includes are relative to src/.
file(GLOB core_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/StaticPoolPacketManager.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/SimpleMeshTables.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/TransportKeyStore.cpp)
add_library(tarnwick_core STATIC ${core_sources})
target_include_directories(tarnwick_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The static archives of the crypto libraries when the -dev packages ship them
# (Debian's do): a shared library costs every process that loads it a few
# pages of relocated data, and one host runs thousands of nodes.
find_library(TARNWICK_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${SODIUM_LIBRARY_DIRS})
find_library(TARNWICK_NETTLE_ARCHIVE NAMES libnettle.a HINTS ${NETTLE_LIBRARY_DIRS})
if(TARNWICK_SODIUM_ARCHIVE AND TARNWICK_NETTLE_ARCHIVE)
  target_include_directories(tarnwick_core SYSTEM PUBLIC ${SODIUM_INCLUDE_DIRS} ${NETTLE_INCLUDE_DIRS})
  target_link_libraries(tarnwick_core PUBLIC ${TARNWICK_SODIUM_ARCHIVE} ${TARNWICK_NETTLE_ARCHIVE} Threads::Threads)
else()
  target_link_libraries(tarnwick_core PUBLIC PkgConfig::SODIUM PkgConfig::NETTLE)
endif()
# The stream forms of LocalIdentity and Utils::printHex use the host
# framework's Stream.
if(TARGET tarnwick_portduino)
  target_link_libraries(tarnwick_core PUBLIC tarnwick_portduino)
endif()
