// SPDX-License-Identifier: MIT
// The converter on a search path named on its command line, for timing the
// paths side by side:
//
//   vicfit_path PATH SOURCE PREVIEW PROGRAM
//
// PATH is plain, portable, avx2 or avx512; the rest is vicfit's command line,
// and the bytes out are vicfit's. Exits with status 2, saying why, when PATH
// is unknown or this CPU cannot take it.
#include <cstdio>
#include <cstring>

#include "driver/run.hpp"

namespace {

struct Named {
    const char* name;
    vicfit::SearchPath path;
};

constexpr Named paths[] = {
    {"plain", vicfit::SearchPath::plain},
    {"portable", vicfit::SearchPath::portable},
    {"avx2", vicfit::SearchPath::avx2},
    {"avx512", vicfit::SearchPath::avx512},
};

}  // namespace

int main(int argc, char** argv) {
    for (const Named& named : paths) {
        if (argc < 2 || std::strcmp(argv[1], named.name) != 0) continue;
        if (!vicfit::search_path_available(named.path)) {
            std::fprintf(stderr, "vicfit_path: this CPU cannot take the %s path\n", named.name);
            return 2;
        }
        return vicfit::run(argc - 1, argv + 1, named.path);
    }
    std::fprintf(stderr, "usage: vicfit_path plain|portable|avx2|avx512 SOURCE PREVIEW PROGRAM\n");
    return 2;
}
