# The stall benchmark: the program's runtime with the real host loop, relay task and desk link in
# one process with a relay and a desk, a 1 ms ticker on the runtime, and each provocation in turn.
add_executable(change_stall ${CMAKE_CURRENT_SOURCE_DIR}/change_stall.cpp)
target_link_libraries(change_stall PRIVATE velmor_core)
target_include_directories(change_stall PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(change_stall PRIVATE ${VELMOR_WARNINGS})
