/*
 * Hands the command line to harmonela::run(), whose result becomes the exit status.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { return harmonela::run(argc, argv); }
