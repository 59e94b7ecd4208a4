/*
 * Hands the command-line arguments to app::run and returns its result as the process's exit
 * status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return app::run(argc, argv); }
