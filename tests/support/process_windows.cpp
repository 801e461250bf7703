// SPDX-License-Identifier: MIT
#include "support/process.hpp"

#include <io.h>
#include <stdexcept>
#include <windows.h>

namespace vicfit::testing {

namespace {

// Starts the converter with CreateProcessW and later collects its exit code. Windows takes one
// command line instead of an argument array, so each word is widened and quoted in such a way that
// the child's C runtime splits the line back into the same words. The standard streams travel as
// inheritable handles, which the parent closes once the child has been created. The process handle
// stays open in Process until finish has waited on it, and only then are the capture files read.
std::wstring wide(const std::string& text) { return native_path(text).wstring(); }

// `word` quoted for a command line as the C runtime splits it again: inside
// quotes, backslashes count only before a quote, where each is doubled.
std::wstring quoted(const std::wstring& word) {
    // Quotes go around every word, needed or not, so an empty argument survives as a pair of
    // quotes and spaces do not split a word.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // For `a\"b` one backslash is pending at the quote, so 2 * 1 + 1 = 3 are written before
        // it: two stand for the backslash and one escapes the quote. In `a\b` the single backslash
        // stays single.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes meet the closing quote, so they are doubled: `dir\` ends in two, and
    // the quote still closes the word.
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// An inheritable handle on `path` for the child's standard stream.
HANDLE inheritable(const std::wstring& path, DWORD access, DWORD creation) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, creation,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a stream for the converter");
    return handle;
}

// The C runtime descriptor `fd`'s handle, duplicated so that the child inherits it.
HANDLE inheritable(int fd) {
    HANDLE copy = nullptr;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    // The child gets a duplicate, so closing it after the start leaves the caller's descriptor
    // open.
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        throw std::runtime_error("cannot hand a stream to the converter");
    return copy;
}

}  // namespace

Process start_vicfit(const std::vector<std::string>& args, const Launch& launch) {
    if (launch.file_size_limit) throw std::runtime_error("Windows has no file size limit for a process");
    if (launch.working_folder >= 0) throw std::runtime_error("Windows has no descriptors of folders");
    Process process;
    process.capture = std::make_unique<ScratchDir>();

    wchar_t program[MAX_PATH];
    // On success the result is the length without the terminator; for a buffer too small it is the
    // size needed. Either way a value of MAX_PATH or more means that the path did not fit.
    if (::GetFullPathNameW(wide(VICFIT_BINARY).c_str(), MAX_PATH, program, nullptr) >= MAX_PATH)
        throw std::runtime_error("the path of " VICFIT_BINARY " is too long");
    std::wstring line = quoted(program);
    for (const std::string& arg : args) line += L" " + quoted(wide(arg));

    const HANDLE streams[] = {
        inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING),
        launch.output_stream >= 0 ? inheritable(launch.output_stream)
                                  : inheritable(wide(process.capture->path("stdout")), GENERIC_WRITE, CREATE_ALWAYS),
        launch.error_closed    ? nullptr
        : launch.error_stream >= 0 ? inheritable(launch.error_stream)
                                   : inheritable(wide(process.capture->path("stderr")), GENERIC_WRITE, CREATE_ALWAYS)};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    PROCESS_INFORMATION started{};
    // Handle inheritance must be on for the stream handles to mean anything in the child. The
    // command line is passed as a writable buffer because CreateProcessW may modify it.
    const bool ok = ::CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                     &started) != 0;
    // Runs whether or not the start succeeded; a started child holds its own copies. The entry for
    // a closed standard error is null and is skipped.
    for (HANDLE stream : streams)
        if (stream != nullptr) ::CloseHandle(stream);
    if (!ok) throw std::runtime_error("cannot start " VICFIT_BINARY);
    ::CloseHandle(started.hThread);
    process.pid = static_cast<pid_t>(started.dwProcessId);
    process.handle = reinterpret_cast<std::uintptr_t>(started.hProcess);
    return process;
}

Outcome finish(Process& process) {
    const auto handle = reinterpret_cast<HANDLE>(process.handle);
    DWORD code = 0;
    if (::WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(handle, &code))
        throw std::runtime_error("lost the converter process");
    ::CloseHandle(handle);
    process.handle = 0;
    Outcome outcome;
    // `signal` keeps its 0 here, as a crash shows only in the code: an access violation,
    // 0xC0000005, becomes -1073741819.
    outcome.status = static_cast<int>(code);
    outcome.out = read_file(process.capture->path("stdout"));
    outcome.err = read_file(process.capture->path("stderr"));
    process.capture.reset();
    return outcome;
}

}  // namespace vicfit::testing
