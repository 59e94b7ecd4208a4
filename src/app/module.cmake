# The desktop program: the GTK shell (src/app/*.cpp) on top of velmor_core, with the page's files
# and the status item's icon embedded at build time.
pkg_check_modules(VELMOR_GUI REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libsecret-1 x11)

option(VELMOR_DEV_SERVER "Load the page from the development server on localhost:3210 (development builds only)" OFF)

# The page: apps/desktop builds it when it is there; otherwise a placeholder document serves.
set(VELMOR_PAGE_DIR "")
if(EXISTS ${CMAKE_SOURCE_DIR}/apps/desktop/page.cmake)
  include(${CMAKE_SOURCE_DIR}/apps/desktop/page.cmake)
endif()
if(NOT VELMOR_PAGE_DIR)
  set(VELMOR_PAGE_DIR ${CMAKE_SOURCE_DIR}/src/app/placeholder)
endif()

add_executable(velmor_embed_tool ${CMAKE_SOURCE_DIR}/src/app/embed/embed_tool.cpp)
target_compile_options(velmor_embed_tool PRIVATE ${VELMOR_WARNINGS})

set(_gen ${CMAKE_BINARY_DIR}/generated/app)
# Runs at every build; the tool rewrites its output only when the files changed.
add_custom_target(velmor_page_assets
  COMMAND velmor_embed_tool ${VELMOR_PAGE_DIR} ${_gen}/page_files.cpp embedded_files
  COMMAND velmor_embed_tool ${CMAKE_SOURCE_DIR}/src/app/icons ${_gen}/icon_files.cpp embedded_icons
  COMMAND velmor_embed_tool ${CMAKE_SOURCE_DIR}/src/app/bridge ${_gen}/bridge_files.cpp embedded_bridge
  BYPRODUCTS ${_gen}/page_files.cpp ${_gen}/icon_files.cpp ${_gen}/bridge_files.cpp
  COMMENT "Embedding the page from ${VELMOR_PAGE_DIR}"
  VERBATIM)
if(TARGET velmor_page)
  add_dependencies(velmor_page_assets velmor_page)
endif()

# The shell as a library, so that its tests link the same code as the program.
file(GLOB VELMOR_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp)
list(REMOVE_ITEM VELMOR_SHELL_SOURCES ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
add_library(velmor_shell STATIC ${VELMOR_SHELL_SOURCES} ${_gen}/page_files.cpp ${_gen}/icon_files.cpp
  ${_gen}/bridge_files.cpp)
add_dependencies(velmor_shell velmor_page_assets)
target_link_libraries(velmor_shell PUBLIC velmor_core PkgConfig::VELMOR_GUI)
target_compile_options(velmor_shell PRIVATE ${VELMOR_WARNINGS})
if(VELMOR_DEV_SERVER)
  target_compile_definitions(velmor_shell PRIVATE VELMOR_DEV_SERVER=1)
endif()

add_executable(velmor-host ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(velmor-host PRIVATE velmor_shell)
target_compile_options(velmor-host PRIVATE ${VELMOR_WARNINGS})
# The installation is a folder of its own, <prefix>/lib/velmor-host, that self-updates exchange
# whole (its marker file says it is one); <prefix>/bin/velmor-host is a link into it.
install(TARGETS velmor-host RUNTIME DESTINATION lib/velmor-host/bin)
install(CODE "
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/velmor-host/.velmor-installation\" \"velmor host installation\\n\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/velmor-host/bin/velmor-host \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/velmor-host\" SYMBOLIC)
")
# The applications menu: a desktop entry named after the identifier that starts the program
# through that link, and the icons (src/app/icons, drawn by scripts/make-icons) in the hicolor
# theme under the identifier's name, which the entry, the login item and the window use.
set(_icons ${CMAKE_SOURCE_DIR}/src/app/icons)
foreach(_icon 32x32:32x32 128x128:128x128 128x128@2x:128x128@2 128x128@2x:256x256)
  string(REPLACE ":" ";" _icon ${_icon})
  list(GET _icon 0 _file)
  list(GET _icon 1 _folder)
  install(FILES ${_icons}/${_file}.png DESTINATION share/icons/hicolor/${_folder}/apps RENAME net.velmor.host.png)
endforeach()
install(FILES ${_icons}/net.velmor.host.svg DESTINATION share/icons/hicolor/scalable/apps)
install(CODE [==[
  # The prefix is known only now (cmake --install --prefix). Exec quotes the path by the Desktop
  # Entry rules: '"', '`', '$' and '\' escaped, '%' doubled, then '\' doubled as in any value.
  set(_exec "${CMAKE_INSTALL_PREFIX}/bin/velmor-host")
  foreach(_c "\\" "\"" "`" "$")
    string(REPLACE "${_c}" "\\${_c}" _exec "${_exec}")
  endforeach()
  string(REPLACE "%" "%%" _exec "${_exec}")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  set(_entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/net.velmor.host.desktop")
  message(STATUS "Installing: ${_entry}")
  file(WRITE "${_entry}" "[Desktop Entry]
Type=Application
Name=velmor host
Comment=The host app: the one connection to the desk.
Exec=\"${_exec}\"
Icon=net.velmor.host
Terminal=false
Categories=AudioVideo;Audio;
")
]==])
