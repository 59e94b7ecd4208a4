# The built-in root authorities: Debian's ca-certificates bundle (the Mozilla set) compiled into
# the program, so that the relay's and the update feed's certificates are checked against a fixed
# set and not against whatever trust store the machine has.
set(VELMOR_ROOTS_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of the built-in root authorities")
if(NOT EXISTS ${VELMOR_ROOTS_BUNDLE})
  message(FATAL_ERROR "root authority bundle ${VELMOR_ROOTS_BUNDLE} not found (install ca-certificates)")
endif()
set(_roots_cpp ${CMAKE_BINARY_DIR}/generated/rooms_builtin_roots.cpp)
add_custom_command(
  OUTPUT ${_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${VELMOR_ROOTS_BUNDLE} -DOUT=${_roots_cpp}
          -P ${CMAKE_SOURCE_DIR}/src/rooms/embed_roots.cmake
  DEPENDS ${VELMOR_ROOTS_BUNDLE} ${CMAKE_SOURCE_DIR}/src/rooms/embed_roots.cmake
  COMMENT "Embedding the built-in root authorities"
  VERBATIM)
target_sources(velmor_core PRIVATE ${_roots_cpp})
