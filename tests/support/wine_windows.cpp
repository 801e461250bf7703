// SPDX-License-Identifier: MIT
#include "support/wine.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "support/files.hpp"

namespace vicfit::testing {

namespace {

// Wine's own calls, which kernel32 has only under Wine: a Windows path as a
// Linux one, and back; each returns a block of the process heap, or null.
using to_unix_call = char*(CDECL*)(const wchar_t*);
using to_windows_call = wchar_t*(CDECL*)(const char*);

// The call `name` of Wine's kernel32 as a `Call`; null outside Wine.
template <typename Call>
Call wine_call(const char* name) {
    // Through a function type without parameters, which GCC lets become any other.
    return reinterpret_cast<Call>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

std::string unix_of(const std::wstring& path) {
    const auto call = wine_call<to_unix_call>("wine_get_unix_file_name");
    char* name = call != nullptr ? call(path.c_str()) : nullptr;
    if (name == nullptr) return {};
    std::string result = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

}  // namespace

bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string unix_path(const std::string& path) { return unix_of(native_path(path).wstring()); }

std::string unix_devices() {
    // "C:\" is the link dosdevices/c: itself, which Wine does not resolve.
    const std::string drive = unix_of(L"C:\\");
    const std::size_t end = drive.rfind("/c:");
    return end == std::string::npos ? std::string{} : drive.substr(0, end);
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted.append("'\\''");
        else
            quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

int run_unix(const std::string& script) {
    const auto to_windows = wine_call<to_windows_call>("wine_get_dos_file_name");
    wchar_t* shell = to_windows != nullptr ? to_windows("/bin/sh") : nullptr;
    if (shell == nullptr) return -1;
    // A Linux program that Wine starts gives back no handle to wait on: the
    // script's status is written to a file once the script has ended.
    ScratchDir dir;
    const std::string status = shell_quoted(unix_path(dir.path("status")));
    std::string full = script;
    full.append("; echo $? > ").append(status).append(".part && mv ").append(status).append(".part ").append(status);
    std::wstring command = L"\"";
    command.append(shell).append(L"\" -c \"").append(native_path(full).wstring()).append(L"\"");
    ::HeapFree(::GetProcessHeap(), 0, shell);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return -1;
    if (started.hProcess != nullptr) ::CloseHandle(started.hProcess);
    if (started.hThread != nullptr) ::CloseHandle(started.hThread);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (read_file(dir.path("status")).empty()) {
        if (std::chrono::steady_clock::now() > give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::stoi(read_file(dir.path("status")));
}

}  // namespace vicfit::testing
