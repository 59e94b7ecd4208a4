# The shell's tests: unit tables against the shell library, and the real program (test build,
# with its D-Bus test hook) driven under Xvfb and a private session bus.
if(NOT TARGET velmor_shell)
  # Said as a skipped test, and a failed one under CI=true. The ThreadSanitizer build holds only
  # the concurrency tests; the shell's run in the other build.
  if(NOT VELMOR_TSAN_ONLY)
    add_test(NAME app_not_built COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/not_built.sh)
    set_tests_properties(app_not_built PROPERTIES TIMEOUT 10 SKIP_RETURN_CODE 77)
  endif()
  return()
endif()

add_executable(velmor_shell_units ${CMAKE_CURRENT_SOURCE_DIR}/app/shell_units.cpp)
target_link_libraries(velmor_shell_units PRIVATE velmor_shell GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_options(velmor_shell_units PRIVATE ${VELMOR_WARNINGS})
add_test(NAME app_shell_units COMMAND velmor_shell_units)
set_tests_properties(app_shell_units PROPERTIES TIMEOUT 60)

add_executable(velmor_desktop_units ${CMAKE_CURRENT_SOURCE_DIR}/app/desktop_units.cpp)
target_link_libraries(velmor_desktop_units PRIVATE velmor_shell GTest::gtest GTest::gtest_main)
target_compile_options(velmor_desktop_units PRIVATE ${VELMOR_WARNINGS})
target_compile_definitions(velmor_desktop_units PRIVATE VELMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_test(NAME app_desktop_units COMMAND velmor_desktop_units)
set_tests_properties(app_desktop_units PROPERTIES TIMEOUT 60)

add_executable(velmor-host-test ${CMAKE_CURRENT_SOURCE_DIR}/app/test_main.cpp)
target_link_libraries(velmor-host-test PRIVATE velmor_shell)
target_compile_options(velmor-host-test PRIVATE ${VELMOR_WARNINGS})
# Preloaded by a scenario to slow the reads of host.json (no sanitizer: it goes before the runtime).
add_library(velmor_slow_read MODULE ${CMAKE_CURRENT_SOURCE_DIR}/app/slow_read.c)
target_compile_options(velmor_slow_read PRIVATE -fno-sanitize=all)
target_link_options(velmor_slow_read PRIVATE -fno-sanitize=all)
target_link_libraries(velmor_slow_read PRIVATE dl)
add_dependencies(velmor-host-test velmor_slow_read)

# Each scenario runs on its own display and its own session bus; 77 means no display server
# could be started here (never under CI=true, where that fails the run instead).
# A disk that is slow to write host.json, preloaded into the program (never sanitized itself: it
# is loaded ahead of the sanitizer's runtime).
add_library(velmor_slow_saves MODULE ${CMAKE_CURRENT_SOURCE_DIR}/app/slow_saves_shim.c)
target_compile_options(velmor_slow_saves PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
target_link_options(velmor_slow_saves PRIVATE -fno-sanitize=all)
target_link_libraries(velmor_slow_saves PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(velmor-host-test velmor_slow_saves)

foreach(scenario window instance hidden keychain nokeychain tray navigation update updatehold flood silentkeychain lockedkeychain header rooms keyringprompt nosessionkeychain roomrestart promptinstance roomoffline roomlayout logout relaunch clipboardquit latekeychain latesecrets latestore keyringlate slowsettings)
  add_test(NAME app_gui_${scenario}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/run_gui.sh ${scenario}
            $<TARGET_FILE:velmor-host-test> ${CMAKE_CURRENT_BINARY_DIR}/app-gui)
  set_tests_properties(app_gui_${scenario} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 RESOURCE_LOCK velmor_display
    ENVIRONMENT "VELMOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMOR_SLOW_SAVES_SHIM=$<TARGET_FILE:velmor_slow_saves>;VELMOR_SLOW_READ=$<TARGET_FILE:velmor_slow_read>")
endforeach()

# run_gui.sh itself where no display can start: skipped locally, failed under CI=true.
add_test(NAME app_gui_no_display COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/no_display_test.sh)
set_tests_properties(app_gui_no_display PROPERTIES TIMEOUT 60)

# An installed copy: its login item after a self-update (on a display, as above), and the
# install rules themselves (`cmake --install` of this build into a temporary prefix).
add_test(NAME app_gui_login_after_update
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/app/run_gui.sh login $<TARGET_FILE:velmor-host-test>
          ${CMAKE_CURRENT_BINARY_DIR}/app-gui install_test.py)
set_tests_properties(app_gui_login_after_update PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  RESOURCE_LOCK velmor_display ENVIRONMENT "VELMOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
add_test(NAME app_install
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/install_test.py install
          $<TARGET_FILE:velmor-host-test> ${CMAKE_CURRENT_BINARY_DIR}/app-install ${CMAKE_BINARY_DIR})
set_tests_properties(app_install PROPERTIES TIMEOUT 120)
