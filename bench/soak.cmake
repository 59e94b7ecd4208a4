# The soak benchmark: the host loop and the test desk behind a shim that loses and jitters
# datagrams both ways, musicians, desk moves, mixes and links for --seconds; then whether the
# pages show what the desk plays, and what the host's checks of the desk cost.
add_executable(desk_soak ${CMAKE_CURRENT_SOURCE_DIR}/desk_soak.cpp)
target_link_libraries(desk_soak PRIVATE velmor_core)
target_include_directories(desk_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(desk_soak PRIVATE ${VELMOR_WARNINGS})
