# A working folder laid out as scripts/run.sh lays out run/, with the
# starter templates and starter settings, made afresh in the build folder
# for tst_starter.
set(VEXMOOR_STARTER_DIR ${CMAKE_CURRENT_BINARY_DIR}/starter)
add_test(NAME starter_folder
    COMMAND sh -c "rm -rf \"$1\" && bash \"$2\" \"$1\""
            sh ${VEXMOOR_STARTER_DIR} ${PROJECT_SOURCE_DIR}/scripts/working-folder.sh)
set_tests_properties(starter_folder PROPERTIES FIXTURES_SETUP starter_folder)

set_tests_properties(tst_starter PROPERTIES FIXTURES_REQUIRED starter_folder)
set_property(TEST tst_starter APPEND PROPERTY ENVIRONMENT "VEXMOOR_STARTER_DIR=${VEXMOOR_STARTER_DIR}")

# The visitor pages that tst_starter writes into that folder, sorted,
# searched, filtered, updated live and checked with axe-core in headless
# Chromium without a network (skipped where Chromium, Node or axe-core is
# missing; scripts/test.sh installs them).
set_tests_properties(tst_starter PROPERTIES FIXTURES_SETUP visitor_pages)
add_test(NAME starter_page_script
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-page-script.sh ${VEXMOOR_STARTER_DIR}/pages)
set_tests_properties(starter_page_script PROPERTIES
    FIXTURES_REQUIRED "starter_folder;visitor_pages" SKIP_RETURN_CODE 77 TIMEOUT 120)

# The feed and series files that tst_starter writes, against the schemas in
# examples/, with Ajv from npm (skipped where Node or npm cannot be had).
add_test(NAME starter_feed_schema
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-feed-schema.sh ${VEXMOOR_STARTER_DIR}/pages)
set_tests_properties(starter_feed_schema PROPERTIES
    FIXTURES_REQUIRED "starter_folder;visitor_pages" SKIP_RETURN_CODE 77 TIMEOUT 300)
# The browser check rewrites the light feed while it runs (and puts the
# written one back at its end): the two never run at the same time.
set_tests_properties(starter_page_script starter_feed_schema PROPERTIES RESOURCE_LOCK starter_pages)
