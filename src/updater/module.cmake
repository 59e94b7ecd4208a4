# The update installer unpacks .tar.gz archives with libarchive.
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(velmor_core PUBLIC PkgConfig::ARCHIVE)
