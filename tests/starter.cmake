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
