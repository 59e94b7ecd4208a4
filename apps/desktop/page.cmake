# The window's page. The shell's CMake includes this file: it defines the target `velmor_page`,
# which runs the page build (npm run build) whenever the page's sources change, into
# ${CMAKE_BINARY_DIR}/page/client, and sets VELMOR_PAGE_DIR to that folder (index.html at its root,
# hashed files under assets/). VELMOR_PAGE_STAMP is the file to depend on for "the page is built".
# The npm packages come from `npm ci` (scripts/bootstrap).
set(VELMOR_PAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELMOR_PAGE_DIR ${CMAKE_BINARY_DIR}/page/client)
set(VELMOR_PAGE_STAMP ${CMAKE_BINARY_DIR}/page/client.stamp)

find_program(VELMOR_NPM npm REQUIRED)
if(NOT EXISTS ${VELMOR_PAGE_SOURCE_DIR}/node_modules)
  message(WARNING "apps/desktop/node_modules is missing: run scripts/bootstrap (npm ci) before building the page")
endif()

file(GLOB_RECURSE _velmor_page_sources CONFIGURE_DEPENDS
  ${VELMOR_PAGE_SOURCE_DIR}/src/*
  ${VELMOR_PAGE_SOURCE_DIR}/core/*
  ${VELMOR_PAGE_SOURCE_DIR}/ra-dad/*)
list(APPEND _velmor_page_sources
  ${VELMOR_PAGE_SOURCE_DIR}/package.json
  ${VELMOR_PAGE_SOURCE_DIR}/package-lock.json
  ${VELMOR_PAGE_SOURCE_DIR}/vite.config.ts
  ${VELMOR_PAGE_SOURCE_DIR}/scripts/build.mjs)

add_custom_command(
  OUTPUT ${VELMOR_PAGE_STAMP}
  BYPRODUCTS ${VELMOR_PAGE_DIR}/index.html ${VELMOR_PAGE_DIR}/_shell.html
  COMMAND ${CMAKE_COMMAND} -E env VELMOR_PAGE_OUT=${VELMOR_PAGE_DIR} ${VELMOR_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMOR_PAGE_STAMP}
  DEPENDS ${_velmor_page_sources}
  WORKING_DIRECTORY ${VELMOR_PAGE_SOURCE_DIR}
  COMMENT "Building the window's page into ${VELMOR_PAGE_DIR}"
  VERBATIM)
add_custom_target(velmor_page ALL DEPENDS ${VELMOR_PAGE_STAMP})
