# Chat layer: contacts, adverts and discovery, direct messages and
# acknowledgements, group channels, requests and keep-alive connections.
# Sits on the packet core; includes are relative to src/.
set(chat_sources
  ${CMAKE_SOURCE_DIR}/src/helpers/BaseChatMesh.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/BaseChatRequests.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/BaseChatChannels.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/ContactInfo.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/ChannelDetails.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/AdvertDataHelpers.cpp
  ${CMAKE_SOURCE_DIR}/src/helpers/TxtDataHelpers.cpp)
add_library(tarnwick_chat STATIC ${chat_sources})
target_include_directories(tarnwick_chat PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarnwick_chat PUBLIC tarnwick_core)
