# The country tests read small databases that MaxMind's writer builds at test
# time into the build folder.
find_package(Perl REQUIRED)

set(VEXMOOR_COUNTRY_DB_DIR ${CMAKE_CURRENT_BINARY_DIR}/country-db)
add_test(NAME country_databases
    COMMAND ${PERL_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/data/make-test-mmdb.pl ${VEXMOOR_COUNTRY_DB_DIR})
set_tests_properties(country_databases PROPERTIES FIXTURES_SETUP country_databases)

# The database that scripts/run.sh builds for the program, here from a small
# sample in the same format. It runs after the folder above exists.
add_test(NAME country_geoip_database
    COMMAND ${PERL_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/geoip-to-mmdb.pl
            ${CMAKE_CURRENT_SOURCE_DIR}/data/sample-geoip.txt ${VEXMOOR_COUNTRY_DB_DIR}/sample-geoip.mmdb)
set_tests_properties(country_geoip_database PROPERTIES
    FIXTURES_SETUP country_databases DEPENDS country_databases)

set_tests_properties(tst_country PROPERTIES FIXTURES_REQUIRED country_databases)
set_property(TEST tst_country APPEND PROPERTY ENVIRONMENT "VEXMOOR_COUNTRY_DB=${VEXMOOR_COUNTRY_DB_DIR}")
