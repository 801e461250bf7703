// SPDX-License-Identifier: MIT
#include "driver/run.hpp"

// Runs the converter on the path fastest_search_path returns.
int main(int argc, char** argv) { return vicfit::run(argc, argv, vicfit::fastest_search_path()); }
