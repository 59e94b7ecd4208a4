# The end-to-end change benchmark: its driver (relay and desk in one process), the program it
# measures (the host without its window) and the floor bridge. scripts/bench runs the driver with
# naive_bridge.js as the comparator and floor_bridge as the CPU floor.
add_executable(e2e_host ${CMAKE_CURRENT_SOURCE_DIR}/e2e_host.cpp)
target_link_libraries(e2e_host PRIVATE velmor_core)
target_compile_options(e2e_host PRIVATE ${VELMOR_WARNINGS})
add_executable(change_path_e2e ${CMAKE_CURRENT_SOURCE_DIR}/change_path_e2e.cpp)
target_link_libraries(change_path_e2e PRIVATE velmor_core)
target_compile_options(change_path_e2e PRIVATE ${VELMOR_WARNINGS})
add_executable(floor_bridge ${CMAKE_CURRENT_SOURCE_DIR}/floor_bridge.cpp)
target_compile_options(floor_bridge PRIVATE ${VELMOR_WARNINGS})
add_dependencies(change_path_e2e e2e_host floor_bridge)
