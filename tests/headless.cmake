# The headless program's test runs the real binary against a fake server in
# the test process.
vexmoor_add_test(${CMAKE_CURRENT_SOURCE_DIR}/headless/tst_headless.cpp)
target_compile_definitions(tst_headless PRIVATE VEXMOOR_HEADLESS_BINARY="$<TARGET_FILE:vexmoor-headless>")
add_dependencies(tst_headless vexmoor-headless)
# Its run from another working folder reads a country database beside the
# settings file, so flags are looked for.
set_tests_properties(tst_headless PROPERTIES FIXTURES_REQUIRED country_databases)
set_property(TEST tst_headless APPEND PROPERTY ENVIRONMENT "VEXMOOR_COUNTRY_DB=${VEXMOOR_COUNTRY_DB_DIR}")
