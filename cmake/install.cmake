# `cmake --install build --prefix DIR` lays the products out as the build
# does: the programs in DIR/bin, the emulated chip in DIR/lib (the node finds
# it through its run path) and the web page in DIR/share/brackle-sim/web,
# where brackle-sim looks beside its bin/ (Chart.js stays Debian's, in
# /usr/share/javascript).
foreach(program tarnwick brackle-ether brackle-sim tarnwick-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET plimsey-sx1262)
  install(TARGETS plimsey-sx1262 LIBRARY DESTINATION lib)
endif()
if(TARGET tarnwick)
  set_target_properties(tarnwick PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
endif()
if(TARGET brackle-sim)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/sim/web/static/ DESTINATION share/brackle-sim/web)
endif()
