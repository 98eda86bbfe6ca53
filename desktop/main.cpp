/*
 * Hands the command line to `run` and exits with its answer.
 */
#include "desktop/app/run.hpp"

int main(int argc, char** argv) { return varrowick::desktop::run(argc, argv); }
