// SPDX-License-Identifier: MIT
#include "support/files.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace vicfit::testing {

ScratchDir::ScratchDir() {
    // The random part keeps apart processes whose ids the system reuses
    // quickly (Wine), should one have left its directory behind.
    static std::atomic<int> serial{0};
    // The process id keeps concurrent test processes apart, and serial keeps apart the directories
    // of one process.
    root = std::filesystem::temp_directory_path() / ("vicfit-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(serial++) + "-" +
                                                     std::to_string(std::random_device{}() % 1000000));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::string ScratchDir::path(std::string_view name) const { return utf8(root / native_path(name)); }

std::filesystem::path native_path(std::string_view utf8) {
    // From char8_t the path is read as UTF-8 on Windows too, where plain char means the ANSI code
    // page.
    return std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size());
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::vector<std::string> ScratchDir::arguments(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    // With root /tmp/t, "@a.ppm" becomes "/tmp/t/a.ppm"; an '@' further in stays as it is.
    for (const std::string& arg : args) out.push_back(arg.starts_with('@') ? path(arg.substr(1)) : arg);
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    // Binary mode keeps Windows from writing each newline as CR LF; an existing file is truncated.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // When opening failed, the first iterator already equals the end one, so the string comes out
    // empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string data_path(std::string_view name) { return std::string(VICFIT_TEST_DATA) + "/" + std::string(name); }

}  // namespace vicfit::testing
