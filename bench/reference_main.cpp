// The converter with the colour search on the plain reference path, for
// timing the fast paths against it. Same command line, same bytes out.
#include "driver/run.hpp"

int main(int argc, char** argv) { return vicfit::run(argc, argv, vicfit::SearchPath::plain); }
