# The store's test reads the file through SQLite itself, as a second program would.
target_link_libraries(tst_store PRIVATE PkgConfig::SQLITE3)
