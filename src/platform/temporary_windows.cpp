// SPDX-License-Identifier: MIT
// Temporaries on Windows (platform/windows.hpp), from their making to their
// hand-over to the output's name, and the console's events that wait for a
// hand-over to finish.
//
// A temporary ".NAME.vicfit-XXXXXX" is made with CREATE_NEW beside the
// output, with NAME cut shorter while the file system refuses the name as
// too long, and is marked for deletion from its creation
// (FILE_FLAG_DELETE_ON_CLOSE), so that even a killed process leaves none.
// Where the system cannot clear that mark again (FileDispositionInfoEx with
// FILE_DISPOSITION_FLAG_ON_CLOSE: older Windows, Wine 8), the file goes
// with its handle and another is made, marked just after its creation. It is
// handed over to a new name as a hard link, which no entry standing there,
// not even a link that leads nowhere, lets through, and over an existing
// file by a rename through its own handle; where the file system has no hard
// links, by a rename that replaces nothing.
#include <fcntl.h>
#include <io.h>

#include "image/heap.hpp"
#include "platform/windows.hpp"

namespace vicfit {

namespace {

using namespace windows;

constexpr std::wstring_view temporary_suffix = L".vicfit-";
constexpr int random_chars = 6;

// The longest final name a folder holds, in UTF-16 units; the leading dot
// and the suffix leave this much of NAME in a temporary's name. A file
// system that counts bytes (Wine on Linux: 255 bytes of UTF-8) may still
// refuse it, and then a shorter part is tried, down to none.
constexpr std::size_t max_name_units = 255;
constexpr std::size_t kept_name_units = max_name_units - 1 - temporary_suffix.size() - random_chars;

// How often and how long apart a rename over a target that another program
// holds open is tried: about a second in all.
constexpr int rename_tries = 20;
constexpr DWORD rename_pause_ms = 50;

// FileDispositionInfoEx and its flags, which MinGW declares only for builds
// that require Windows 10 version 1607; the system is asked at run time.
constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_on_close = 0x8;

// Held by the thread that clears a temporary's mark and hands it over, and
// by the console handler, which runs on a thread of its own: the process can
// end only while every temporary is marked for deletion, so a temporary is
// never left behind, and a hand-over that has started is finished.
SRWLOCK hand_over = SRWLOCK_INIT;

// Waits out a hand-over, then lets the next handler (the system's, which
// ends the process) run. The lock is kept, so that no hand-over starts after.
BOOL WINAPI end_outside_hand_over(DWORD) {
    ::AcquireSRWLockExclusive(&hand_over);
    return FALSE;
}

// Sets (`on`) or clears the temporary's mark for deletion, as `mark` says
// it is made. False when the system refuses.
bool set_mark(HANDLE handle, Mark mark, bool on) {
    if (mark == Mark::on_close) {
        FILE_DISPOSITION_INFO_EX disposition{disposition_on_close | (on ? disposition_delete : 0)};
        return ::SetFileInformationByHandle(handle, disposition_ex, &disposition, sizeof disposition) != 0;
    }
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(on)};
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A name for the temporary in the folder of `target`: dot, up to `kept`
// units of the final name, the suffix and random letters and digits from
// `seed`. Null when memory is exhausted.
wchar_t* temporary_name(std::wstring_view target, std::size_t kept, std::uint64_t seed) {
    constexpr std::wstring_view symbols = L"abcdefghijklmnopqrstuvwxyz0123456789";
    wchar_t random[random_chars];
    for (wchar_t& c : random) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = symbols[(seed >> 33) % symbols.size()];
    }
    std::wstring_view name = final_part(target).substr(0, kept);
    // A name cut between the two halves of a surrogate pair loses the first half too.
    if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.remove_suffix(1);
    return joined({folder_of(target), L".", name, temporary_suffix, std::wstring_view(random, random_chars)});
}

// Creates the new file `path` with write and delete access, shared for
// deletion so that it can be renamed while it is open, and marked for
// deletion as `mark` says: delete-on-close from the start. The handle;
// INVALID_HANDLE_VALUE, with the system's error, on failure.
HANDLE create_temporary(const wchar_t* path, Mark mark) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (mark == Mark::on_close ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    return ::CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, flags,
                         nullptr);
}

// Whether `error`, from the creation of a new file in a folder that exists,
// says that its name is too long: Windows has its own errors for that; Wine
// gives ERROR_FILE_NOT_FOUND.
bool name_too_long(DWORD error) {
    return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME || error == ERROR_FILE_NOT_FOUND ||
           error == ERROR_PATH_NOT_FOUND;
}

// Moves the temporary open in `handle` to `target` through that handle,
// replacing an existing file when `replace`. False, with the system's
// error, when the system refuses or memory is exhausted.
bool rename_to(HANDLE handle, std::wstring_view target, bool replace) {
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    auto* rename = static_cast<FILE_RENAME_INFO*>(heap_alloc(bytes));
    if (rename == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    *rename = {};
    rename->ReplaceIfExists = replace;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::wmemcpy(rename->FileName, target.data(), target.size());
    rename->FileName[target.size()] = L'\0';
    const bool moved = ::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
    const DWORD error = ::GetLastError();
    heap_release(rename);
    ::SetLastError(error);
    return moved;
}

// One try at handing the temporary over, under the hand-over lock. A new
// name is made a hard link of the temporary, whose own name its mark then
// removes; where the file system has no hard links, the temporary is renamed
// to it. False, with the system's error, when neither works; a temporary
// whose mark the system would not set again is removed at once.
bool hand_over_once(HANDLE handle, const OutputState& state, bool replace) {
    if (!replace) {
        // A pending deletion forbids new links; a delete-on-close mark does not.
        const bool clear = state.mark == Mark::pending;
        if (clear && !set_mark(handle, state.mark, false)) return false;
        const bool linked = ::CreateHardLinkW(state.path, state.temporary, nullptr) != 0;
        const DWORD error = linked ? ERROR_SUCCESS : ::GetLastError();
        if (clear && !set_mark(handle, state.mark, true)) {
            ::DeleteFileW(state.temporary);
            ::SetLastError(linked ? ERROR_SUCCESS : error);
            return linked;
        }
        if (linked || error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            ::SetLastError(linked ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
            return linked;
        }
    }
    if (!set_mark(handle, state.mark, false)) return false;
    const bool moved = rename_to(handle, state.path, replace);
    const DWORD error = moved ? ERROR_SUCCESS : ::GetLastError();
    if (!moved && !set_mark(handle, state.mark, true)) ::DeleteFileW(state.temporary);
    ::SetLastError(error);
    return moved;
}

}  // namespace

void guard_process() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::SetConsoleCtrlHandler(end_outside_hand_over, TRUE);
}

namespace windows {

HANDLE make_temporary(OutputState& state) {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^ (std::uint64_t{::GetCurrentProcessId()} << 40);
    std::size_t kept = kept_name_units;
    state.mark = Mark::on_close;
    for (int attempt = 0; attempt < 100; ++attempt, seed += 0x9E3779B97F4A7C15u) {
        wchar_t* temporary = temporary_name(state.path, kept, seed);
        if (temporary == nullptr) return INVALID_HANDLE_VALUE;
        const HANDLE handle = create_temporary(temporary, state.mark);
        const DWORD error = ::GetLastError();
        // Setting the mark it has shows that the system can clear it too.
        if (handle != INVALID_HANDLE_VALUE && set_mark(handle, state.mark, true)) {
            state.temporary = temporary;
            return handle;
        }
        if (handle != INVALID_HANDLE_VALUE) {
            // Closed, a delete-on-close file goes; one made without it is removed.
            ::CloseHandle(handle);
            const bool unmarked = state.mark == Mark::pending;
            if (unmarked) ::DeleteFileW(temporary);
            heap_release(temporary);
            if (unmarked) return INVALID_HANDLE_VALUE;
            state.mark = Mark::pending;
            continue;
        }
        heap_release(temporary);
        if (name_too_long(error) && kept > 0)
            kept /= 2;
        else if (state.mark == Mark::on_close && error != ERROR_FILE_EXISTS)
            state.mark = Mark::pending;  // perhaps a file system that takes no delete-on-close
        else if (error != ERROR_FILE_EXISTS)
            break;
    }
    return INVALID_HANDLE_VALUE;
}

bool publish(HANDLE handle, OutputState& state, bool replace) {
    for (int attempt = 0; attempt < rename_tries; ++attempt) {
        if (attempt > 0) ::Sleep(rename_pause_ms);
        ::AcquireSRWLockExclusive(&hand_over);
        const bool done = hand_over_once(handle, state, replace);
        const DWORD error = ::GetLastError();
        ::ReleaseSRWLockExclusive(&hand_over);
        if (done) return true;
        // Only a target that another program holds open is waited for.
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) {
            ::SetLastError(error);
            return false;
        }
    }
    return false;
}

}  // namespace windows
}  // namespace vicfit
