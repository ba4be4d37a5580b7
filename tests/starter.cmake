# The starter settings file that scripts/run.sh writes into a new working
# folder, written afresh into the build folder for tst_starter.
find_package(Perl REQUIRED)

set(VEXMOOR_STARTER_INI ${CMAKE_CURRENT_BINARY_DIR}/starter/Vexmoor.ini)
add_test(NAME starter_settings
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$2\" && \"$3\" \"$4\" \"$1\""
            sh ${VEXMOOR_STARTER_INI} ${CMAKE_CURRENT_BINARY_DIR}/starter
            ${PERL_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/starter-settings.pl)
set_tests_properties(starter_settings PROPERTIES FIXTURES_SETUP starter_settings)

set_tests_properties(tst_starter PROPERTIES FIXTURES_REQUIRED starter_settings)
set_property(TEST tst_starter APPEND PROPERTY ENVIRONMENT "VEXMOOR_STARTER_INI=${VEXMOOR_STARTER_INI}")
