// SPDX-License-Identifier: MIT
// Scratch files for tests: a fresh directory per test, and whole-file reads
// and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vicfit::testing {

// A new empty directory under the system's temporary directory, removed again
// when the object goes.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The path of `name`, UTF-8, inside the directory.
    [[nodiscard]] std::string path(std::string_view name) const;

    // The arguments with every "@name" replaced by the path of name inside
    // the directory.
    [[nodiscard]] std::vector<std::string> arguments(const std::vector<std::string>& args) const;

    std::filesystem::path root;
};

// The path in UTF-8, which is what the converter takes on every system, and
// back.
[[nodiscard]] std::string utf8(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path native_path(std::string_view utf8);

void write_file(const std::string& path, std::string_view bytes);

// The whole file, or an empty string when it cannot be read.
[[nodiscard]] std::string read_file(const std::string& path);

// Moves this process into a mount namespace of its own, so that what it
// mounts no other process sees and everything it mounts goes with it. False
// when the system refuses (not root, no namespaces here). POSIX only
// (files_posix.cpp).
[[nodiscard]] bool own_mount_namespace();

// Sets or clears the inode flags `flags` (FS_IMMUTABLE_FL, FS_APPEND_FL) of
// the file or folder `path`, as chattr +i or +a does. False when the system
// refuses (not root, a file system without them). POSIX only (files_posix.cpp).
[[nodiscard]] bool set_file_flags(const std::string& path, int flags, bool on);

// The path of a file in the repository's test data.
[[nodiscard]] std::string data_path(std::string_view name);

}  // namespace vicfit::testing
