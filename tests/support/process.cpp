// SPDX-License-Identifier: MIT
#include "support/process.hpp"

#include <filesystem>

namespace vicfit::testing {

Process start_vicfit(const std::vector<std::string>& args, HeldAtExit held) {
    return start_vicfit(args, Launch{held, std::nullopt, -1, -1, -1, false, false});
}

Outcome run_vicfit(const std::vector<std::string>& args, const Launch& launch) {
    Process process = start_vicfit(args, launch);
    return finish(process);
}

Outcome run_vicfit(const std::vector<std::string>& args, HeldAtExit held) {
    return run_vicfit(args, Launch{held, std::nullopt, -1, -1, -1, false, false});
}

std::set<std::string> entries_under(const std::string& root) {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Spelled out, not resolved, so that a symbolic link is listed under
        // its own name; in UTF-8 with '/' between folders on every system.
        const std::u8string spelled = entry.path().lexically_relative(root).generic_u8string();
        std::string name(spelled.begin(), spelled.end());
        // A link is not followed at all: the system may refuse to (a link
        // another user planted in a sticky folder).
        if (!entry.is_symlink() && entry.is_directory()) name += '/';
        entries.insert(name);
    }
    return entries;
}

}  // namespace vicfit::testing
