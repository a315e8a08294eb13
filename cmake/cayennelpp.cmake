# Telemetry encoder in the Cayenne low-power payload format. A platform
# layer of its own: it knows nothing of the node.
add_library(tarnwick_cayennelpp STATIC ${CMAKE_SOURCE_DIR}/platform/cayennelpp/CayenneLPP.cpp)
target_include_directories(tarnwick_cayennelpp PUBLIC ${CMAKE_SOURCE_DIR}/platform/cayennelpp)
