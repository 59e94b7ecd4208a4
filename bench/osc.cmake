# The OSC benchmark compares with liblo (Debian's liblo-dev); only it links liblo.
pkg_check_modules(LIBLO REQUIRED IMPORTED_TARGET liblo)
target_link_libraries(osc_bench PRIVATE PkgConfig::LIBLO)
