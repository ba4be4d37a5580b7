# The run command without a desktop ends at once with one line, before it
# installs or builds anything; with one it goes on. It runs from a copy of
# itself whose steps after the check only say that they ran.
add_test(NAME run_needs_a_desktop
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run-display.sh ${PROJECT_SOURCE_DIR}/scripts/run.sh
            ${CMAKE_CURRENT_BINARY_DIR}/run-display)
set_tests_properties(run_needs_a_desktop PROPERTIES TIMEOUT 60)
