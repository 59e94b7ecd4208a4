# The built-in root authorities: the Mozilla set that Debian's ca-certificates package ships
# (/usr/share/ca-certificates/mozilla), compiled into the program, so that the relay's and the
# update feed's certificates are checked against a fixed public set and not against whatever
# trust store the machine has. The machine's merged bundle (/etc/ssl/certs) is not used: it also
# holds any authority added locally on the build machine.
set(VELMOR_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Folder of the built-in root authorities, one PEM certificate per .crt file")
file(GLOB _roots_files CONFIGURE_DEPENDS ${VELMOR_ROOTS_DIR}/*.crt)
if(NOT _roots_files)
  message(FATAL_ERROR "no root authority certificates in ${VELMOR_ROOTS_DIR} (install ca-certificates)")
endif()
set(_roots_cpp ${CMAKE_BINARY_DIR}/generated/net_builtin_roots.cpp)
add_custom_command(
  OUTPUT ${_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN_DIR=${VELMOR_ROOTS_DIR} -DOUT=${_roots_cpp}
          -P ${CMAKE_SOURCE_DIR}/src/net/embed_roots.cmake
  DEPENDS ${_roots_files} ${CMAKE_SOURCE_DIR}/src/net/embed_roots.cmake
  COMMENT "Embedding the built-in root authorities"
  VERBATIM)
target_sources(velmor_core PRIVATE ${_roots_cpp})
