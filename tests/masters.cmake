# Debian's own Quake II server registers with a running vexmoor-headless,
# and quakestat and a second vexmoor-headless ask that one as a master, all
# in a private network namespace (tests/masters/quake2-server.sh). Skipped
# where the package is not in .cache/deb: scripts/test.sh fetches it.
add_test(NAME masters_quake2_server
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/masters/quake2-server.sh $<TARGET_FILE:vexmoor-headless>
            ${PROJECT_SOURCE_DIR}/.cache/deb/yamagi-quake2-core)
set_tests_properties(masters_quake2_server PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
