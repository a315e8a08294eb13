# Persistence: the node's file system, identity store, preferences text and
# data store files. Includes are relative to src/ and examples/companion_radio/.
set(store_sources
  ${CMAKE_SOURCE_DIR}/src/helpers/ConfigSerializer.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/IdentityStore.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/portduino/PortduinoMeshFS.cpp
  ${CMAKE_SOURCE_DIR}/examples/companion_radio/BlobWriter.cpp
  ${CMAKE_SOURCE_DIR}/examples/companion_radio/DataStore.cpp
  ${CMAKE_SOURCE_DIR}/examples/companion_radio/NodePrefs.cpp)
add_library(tarnwick_store STATIC ${store_sources})
target_include_directories(tarnwick_store PUBLIC
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_SOURCE_DIR}/examples/companion_radio)
target_link_libraries(tarnwick_store PUBLIC tarnwick_core tarnwick_portduino Threads::Threads)
if(TARGET tarnwick_chat)
  target_link_libraries(tarnwick_store PUBLIC tarnwick_chat)
endif()
