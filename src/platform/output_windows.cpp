// SPDX-License-Identifier: MIT
// The outputs of platform/output.hpp on Windows, with Win32 calls.
//
// Names come in UTF-8 (the program declares the UTF-8 code page in its
// manifest) and become wide full paths with the "\\?\" prefix, so that "\",
// "/", drive letters, UNC names and paths longer than MAX_PATH all work. A
// file is known by its volume serial number and 64-bit file index; a name
// that does not exist yet by its folder's identity and its final name, taken
// without regard to case as Windows takes names. What is a device the system
// tells, not the spelling: a reserved device name (NUL, CON, COM1, ...) and
// anything that is not a file in a folder on a disk is written in place, but
// "\\.\C:\..." and "//./C:/..." are paths to disk files like any other.
// open_output only looks: a folder, a read-only file or one this process may
// not write is refused there, before any work.
//
// A temporary ".NAME.vicfit-XXXXXX" is made with CREATE_NEW beside the file a
// name leads to and marked to be deleted when its handle closes, so that even
// a killed process leaves none; just before the rename the mark is cleared,
// the data flushed with FlushFileBuffers and the temporary moved over the
// target with MoveFileExW (never by copying). A target held open by another
// program is tried again for about a second. Ctrl-C, Ctrl-Break and closing
// the console end the process only outside that hand-over. The new file
// gets what any new file in its folder gets (the folder's inherited ACL); the
// old file's own ACL is not carried over, but its hidden, system and
// not-content-indexed attributes are, as `copy` carries them.
#include "platform/output.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cwchar>
#include <initializer_list>
#include <new>
#include <string_view>

#include "image/heap.hpp"

namespace vicfit {

// An opened output, as the Windows layer keeps it.
struct OutputState {
    FileId file{};          // the file the name reaches, or the folder of a new name
    bool exists = false;    // whether `file` is the file itself, not its folder
    bool in_place = false;  // written as it stands, with no temporary
    char* name = nullptr;   // the target's full path, UTF-8
    char* temporary = nullptr;  // the temporary's full path, while it exists
};

namespace {

constexpr std::wstring_view long_prefix = L"\\\\?\\";
constexpr std::wstring_view long_unc_prefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view device_prefix = L"\\\\.\\";
constexpr std::wstring_view temporary_suffix = L".vicfit-";
constexpr int random_chars = 6;

// The longest final name a folder holds, in UTF-16 units; the leading dot
// and the suffix leave this much of NAME in a temporary's name.
constexpr std::size_t max_name_units = 255;
constexpr std::size_t kept_name_units = max_name_units - 1 - temporary_suffix.size() - random_chars;

// How often and how long apart a rename over a target that another program
// holds open is tried: about a second in all.
constexpr int rename_tries = 20;
constexpr DWORD rename_pause_ms = 50;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The parts joined into a new heap string, or null when memory is exhausted.
wchar_t* joined(std::initializer_list<std::wstring_view> parts) {
    std::size_t length = 0;
    for (std::wstring_view part : parts) length += part.size();
    auto* text = static_cast<wchar_t*>(heap_alloc((length + 1) * sizeof(wchar_t)));
    if (text == nullptr) return nullptr;
    wchar_t* end = text;
    for (std::wstring_view part : parts) {
        std::wmemcpy(end, part.data(), part.size());
        end += part.size();
    }
    *end = L'\0';
    return text;
}

// `text`, UTF-8, as a new heap UTF-16 string; null when it is not UTF-8 or
// memory is exhausted.
wchar_t* wide(const char* text) {
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    auto* result = static_cast<wchar_t*>(heap_alloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
    if (result != nullptr && ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, result, units) != units) {
        heap_release(result);
        return nullptr;
    }
    return result;
}

// `text` as a new heap UTF-8 string; null when memory is exhausted.
char* narrow(const wchar_t* text) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return nullptr;
    auto* result = static_cast<char*>(heap_alloc(static_cast<std::size_t>(bytes)));
    if (result != nullptr && ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result, bytes, nullptr, nullptr) != bytes) {
        heap_release(result);
        return nullptr;
    }
    return result;
}

// Where a name leads: a full path with the long-path prefix, or one spelled
// with the "\\.\" prefix, which may be a device or a path to a disk file:
// only the system can tell which (open_output asks it).
struct Place {
    wchar_t* path = nullptr;       // heap string; null when the name cannot be resolved
    bool device_spelling = false;  // `path` starts with "\\.\"
};

// The full path of UTF-8 `name`, with "/" turned into "\" and "." and ".."
// resolved as Windows resolves them. Null path on failure.
Place place_of(const char* name) {
    Place place;
    wchar_t* spelled = wide(name);
    if (spelled == nullptr || spelled[0] == L'\0') {
        heap_release(spelled);
        return place;
    }
    const DWORD units = ::GetFullPathNameW(spelled, 0, nullptr, nullptr);
    auto* full = units == 0 ? nullptr : static_cast<wchar_t*>(heap_alloc(units * sizeof(wchar_t)));
    const bool resolved = full != nullptr && ::GetFullPathNameW(spelled, units, full, nullptr) < units;
    heap_release(spelled);
    if (!resolved) {
        heap_release(full);
        return place;
    }
    const std::wstring_view path = full;
    if (path.starts_with(long_prefix)) {
        place.path = full;
        return place;
    }
    place.device_spelling = path.starts_with(device_prefix);
    if (place.device_spelling)
        place.path = joined({path});
    else if (path.starts_with(L"\\\\"))
        place.path = joined({long_unc_prefix, path.substr(2)});
    else
        place.path = joined({long_prefix, path});
    heap_release(full);
    return place;
}

// `path` with the long-path prefix in place of "\\.\": the two reach the
// same object, but only the first is free of the MAX_PATH limit. Null when
// memory is exhausted.
wchar_t* long_form(std::wstring_view path) {
    if (!path.starts_with(device_prefix)) return joined({path});
    return joined({long_prefix, path.substr(device_prefix.size())});
}

// The folder part of a path, up to and including its last '\'.
std::wstring_view folder_of(std::wstring_view path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring_view::npos ? std::wstring_view{} : path.substr(0, slash + 1);
}

std::wstring_view final_part(std::wstring_view path) { return path.substr(folder_of(path).size()); }

// A handle on whatever `path` leads to, links followed, that reads and
// writes nothing and lets everyone else do anything; INVALID_HANDLE_VALUE
// when it cannot be opened.
HANDLE look_at(const wchar_t* path) {
    return ::CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

// The identity of what `path` leads to; false when it cannot be opened.
bool identify_path(const wchar_t* path, FileId& id) {
    const HANDLE handle = look_at(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (known) id = id_of(info);
    return known;
}

// Whether two final names are one name to Windows, which ignores case.
bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A stream on `handle` that writes its bytes unchanged; on failure the
// handle is closed and the result null.
std::FILE* stream_on(HANDLE handle) {
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, "wb");
    if (stream == nullptr) ::_close(fd);
    return stream;
}

HANDLE handle_of(std::FILE* stream) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))); }

// Marks the open file to be deleted when its last handle closes, or clears
// the mark. False when the file system refuses.
bool mark_for_deletion(HANDLE handle, bool marked) {
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(marked)};
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// ---- The hand-over of a temporary, and the console's events ---------------

// Held by the thread that clears a temporary's mark and renames it, and by
// the console handler, which runs on a thread of its own: the process can end
// only while every temporary is marked for deletion, so a temporary is never
// left behind, and a rename that has started is finished.
SRWLOCK hand_over = SRWLOCK_INIT;

// Waits out a hand-over, then lets the next handler (the system's, which
// ends the process) run. The lock is kept, so that no rename starts after.
BOOL WINAPI end_outside_hand_over(DWORD) {
    ::AcquireSRWLockExclusive(&hand_over);
    return FALSE;
}

// Releases what the output holds and empties it.
void release(Output& output) {
    if (output.state != nullptr) {
        heap_release(output.state->name);
        heap_release(output.state->temporary);
        heap_release(output.state);
    }
    output = {};
}

// A name for the temporary in the folder of `target`: dot, as much of the
// final name as fits, the suffix and random letters and digits from `seed`.
// Null when memory is exhausted.
wchar_t* temporary_name(std::wstring_view target, std::uint64_t seed) {
    constexpr std::wstring_view symbols = L"abcdefghijklmnopqrstuvwxyz0123456789";
    wchar_t random[random_chars];
    for (wchar_t& c : random) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = symbols[(seed >> 33) % symbols.size()];
    }
    std::wstring_view name = final_part(target).substr(0, kept_name_units);
    // A name cut between the two halves of a surrogate pair loses the first half too.
    if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.remove_suffix(1);
    return joined({folder_of(target), L".", name, temporary_suffix, std::wstring_view(random, random_chars)});
}

// Makes the temporary for the output's name, marked for deletion, and opens its
// stream. False, with nothing left behind, when any step fails.
bool open_temporary(Output& output) {
    wchar_t* target = wide(output.state->name);
    if (target == nullptr) return false;
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^ (std::uint64_t{::GetCurrentProcessId()} << 40);
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt, seed += 0x9E3779B97F4A7C15u) {
        wchar_t* temporary = temporary_name(target, seed);
        if (temporary == nullptr) break;
        // Shared for deletion, so that MoveFileExW can rename it while it is open.
        handle = ::CreateFileW(temporary, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool taken = handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS;
        if (handle != INVALID_HANDLE_VALUE && !mark_for_deletion(handle, true)) {
            ::CloseHandle(handle);
            ::DeleteFileW(temporary);
            handle = INVALID_HANDLE_VALUE;
        } else if (handle != INVALID_HANDLE_VALUE) {
            output.state->temporary = narrow(temporary);
        }
        heap_release(temporary);
        if (!taken) break;
    }
    heap_release(target);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Closing the handle, on any failure, deletes the temporary.
    output.stream = output.state->temporary != nullptr ? stream_on(handle) : nullptr;
    if (output.stream == nullptr && output.state->temporary == nullptr) ::CloseHandle(handle);
    return output.stream != nullptr;
}

// Moves the temporary open in `handle` over `target`, trying again for about
// a second while another program holds the target open. Each try clears the
// temporary's mark for deletion, under the hand-over lock, and sets it again
// if the rename fails, so that a process killed between tries leaves none.
// Returns whether it moved; `marked` tells whether the temporary is still
// marked (false only when the system refused to mark it again).
bool move_over(HANDLE handle, const char* temporary, const char* target, bool& marked) {
    wchar_t* from = wide(temporary);
    wchar_t* to = wide(target);
    bool moved = false;
    marked = true;
    for (int attempt = 0; from != nullptr && to != nullptr && attempt < rename_tries; ++attempt) {
        if (attempt > 0) ::Sleep(rename_pause_ms);
        ::AcquireSRWLockExclusive(&hand_over);
        DWORD error = ERROR_SUCCESS;
        if (mark_for_deletion(handle, false)) {
            moved = ::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            if (!moved) error = ::GetLastError();
            marked = !moved && mark_for_deletion(handle, true);
        }
        ::ReleaseSRWLockExclusive(&hand_over);
        if (moved || !marked) break;
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) break;
    }
    heap_release(from);
    heap_release(to);
    return moved;
}

// Opens in place the output `path` that is no disk file (a device, a pipe).
bool open_in_place(const wchar_t* path, Output& output) {
    const HANDLE handle = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) output.stream = stream_on(handle);
    return output.stream != nullptr;
}

// Whether the existing file `path` may be written: not read-only, and open
// for writing to this process. One that another program holds open (a
// sharing violation) counts as writable: its rename is tried again later.
bool may_write(const wchar_t* path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    const HANDLE handle = ::CreateFileW(path, FILE_WRITE_DATA, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(handle);
    return true;
}

// The path of the file open in `handle`, links resolved, as a heap string
// with the long-path prefix; null on failure (Wine's fails past MAX_PATH).
wchar_t* final_path(HANDLE handle) {
    const DWORD units = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (units == 0) return nullptr;
    auto* path = static_cast<wchar_t*>(heap_alloc(units * sizeof(wchar_t)));
    if (path != nullptr && ::GetFinalPathNameByHandleW(handle, path, units, FILE_NAME_NORMALIZED) >= units) {
        heap_release(path);
        return nullptr;
    }
    return path;
}

// The identity of the file or folder open in `handle`, when it is one on a
// disk; false for a device, a pipe, a volume opened whole, or what the
// system cannot tell.
bool disk_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) != 0;
}

// Whether `path` leads to a folder on a disk, and its identity.
bool disk_folder(const wchar_t* path, FileId& id) {
    const HANDLE handle = look_at(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool folder = disk_identity(handle, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    ::CloseHandle(handle);
    if (folder) id = id_of(info);
    return folder;
}

// The path that a replacement of the existing file `id`, reached by the
// long-form `path`, is renamed to: the file's own path, links resolved.
// Where the system cannot give that path (Wine past MAX_PATH, some network
// file systems) and `path`'s last part is no link, it is `path`'s folder
// with the name the folder stores the file under (its case and long form
// kept), provided that it still leads to `id`. Null otherwise.
wchar_t* replaced_path(const wchar_t* path, HANDLE file, FileId id) {
    wchar_t* target = final_path(file);
    if (target != nullptr) return target;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return nullptr;
    ::FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return nullptr;
    target = joined({folder_of(path), found.cFileName});
    FileId reached{};
    if (target != nullptr && !(identify_path(target, reached) && reached == id)) {
        heap_release(target);
        return nullptr;
    }
    return target;
}

// The attributes of the existing file `path` that its replacement keeps, as
// `copy` keeps them, with the archive bit that new content sets; 0 when
// there are none to keep, or `path` no longer exists.
DWORD kept_attributes(const wchar_t* path) {
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributes = ::GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kept) == 0) return 0;
    return (attributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
}

// Gives the temporary open in `handle` the attributes of the file `target`
// that it replaces. False when the system refuses them.
bool keep_attributes(HANDLE handle, const wchar_t* target) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = kept_attributes(target);
    return basic.FileAttributes == 0 ||
           ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

void guard_process() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::SetConsoleCtrlHandler(end_outside_hand_over, TRUE);
}

bool stream_file_id(std::FILE* stream, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle_of(stream), &info) == 0) return false;
    id = id_of(info);
    return true;
}

bool open_output(const char* name, Output& output) {
    output = {};
    void* block = heap_alloc(sizeof(OutputState));
    if (block == nullptr) return false;
    output.state = new (block) OutputState{};
    const Place place = place_of(name);
    if (place.path == nullptr) {
        release(output);
        return false;
    }
    wchar_t* path = long_form(place.path);
    wchar_t* folder = path == nullptr ? nullptr : joined({folder_of(path)});
    FileId folder_id{};
    const bool in_folder = folder != nullptr && disk_folder(folder, folder_id);
    // An entry of the device namespace itself ("\\.\NUL", "\\.\C:", the
    // volume opened whole) is a device even where the system calls it a disk.
    const bool namespace_entry = folder != nullptr && std::wstring_view(folder) == long_prefix;
    heap_release(folder);
    bool ok = false;
    const HANDLE existing = look_at(place.path);
    const DWORD error = ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk_file = existing != INVALID_HANDLE_VALUE && !namespace_entry && disk_identity(existing, info);
    if (disk_file) {
        // A file on a disk is replaced in the folder that holds it; one whose
        // folder cannot be looked at is not written at all.
        output.state->exists = true;
        output.state->file = id_of(info);
        wchar_t* target = in_folder ? replaced_path(path, existing, output.state->file) : nullptr;
        if (target != nullptr && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            may_write(target, info.dwFileAttributes))
            output.state->name = narrow(target);
        ok = output.state->name != nullptr;
        heap_release(target);
    } else if (existing == INVALID_HANDLE_VALUE && error == ERROR_FILE_NOT_FOUND && in_folder) {
        // A new name is known by its folder and its final name.
        output.state->file = folder_id;
        output.state->name = narrow(path);
        ok = output.state->name != nullptr;
    } else if (existing != INVALID_HANDLE_VALUE ? namespace_entry || ::GetFileType(existing) != FILE_TYPE_DISK
                                                 : place.device_spelling && !in_folder) {
        // A device, a pipe: no file to lose and, mostly, no identity. It is
        // written in place by its own name; so is a "\\.\" name outside any
        // folder that cannot even be looked at (CON). Anything on a disk
        // that cannot be identified is not written.
        output.state->in_place = true;
        output.state->name = narrow(place.path);
        ok = output.state->name != nullptr;
    }
    if (existing != INVALID_HANDLE_VALUE) ::CloseHandle(existing);
    heap_release(path);
    heap_release(place.path);
    if (!ok) release(output);
    return ok;
}

bool reached_file(const char* name, FileId& id) {
    const Place place = place_of(name);
    if (place.path == nullptr) return false;
    const HANDLE handle = look_at(place.path);
    heap_release(place.path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = disk_identity(handle, info);
    ::CloseHandle(handle);
    if (known) id = id_of(info);
    return known;
}

bool output_is(const Output& output, FileId id) {
    return output.state != nullptr && output.state->exists && output.state->file == id;
}

bool same_output(const Output& a, const Output& b) {
    // A device has no file to lose: NUL or CON may take both outputs.
    if ((a.state->in_place && !a.state->exists) || (b.state->in_place && !b.state->exists)) return false;
    if (a.state->exists || b.state->exists) return a.state->exists && b.state->exists && a.state->file == b.state->file;
    if (a.state->file != b.state->file) return false;
    wchar_t* name_a = wide(a.state->name);
    wchar_t* name_b = wide(b.state->name);
    // Unreadable names count as one, so that the run is refused.
    const bool same = name_a == nullptr || name_b == nullptr || same_name(final_part(name_a), final_part(name_b));
    heap_release(name_a);
    heap_release(name_b);
    return same;
}

bool begin_output(Output& output) {
    bool ok = false;
    if (output.state->in_place) {
        wchar_t* path = wide(output.state->name);
        ok = path != nullptr && open_in_place(path, output);
        heap_release(path);
    } else {
        ok = open_temporary(output);
    }
    if (!ok) release(output);
    return ok;
}

bool close_output(Output& output, bool written, const FileId* keep) {
    bool ok = written;
    ok = std::fflush(output.stream) == 0 && ok;
    if (output.state->in_place) {
        ok = std::fclose(output.stream) == 0 && ok;
        release(output);
        return ok;
    }
    const HANDLE handle = handle_of(output.stream);
    BY_HANDLE_FILE_INFORMATION made;
    ok = ok && ::FlushFileBuffers(handle) != 0 && ::GetFileInformationByHandle(handle, &made) != 0;
    wchar_t* target = wide(output.state->name);
    FileId standing{};
    ok = ok && target != nullptr && !(keep != nullptr && identify_path(target, standing) && standing == *keep);
    ok = ok && keep_attributes(handle, target);
    heap_release(target);
    // Not renamed and still marked, the temporary goes when its handle closes.
    bool marked = true;
    ok = ok && move_over(handle, output.state->temporary, output.state->name, marked);
    ok = std::fclose(output.stream) == 0 && ok;
    if (!ok && !marked) {
        wchar_t* temporary = wide(output.state->temporary);
        if (temporary != nullptr) ::DeleteFileW(temporary);
        heap_release(temporary);
    }
    release(output);
    if (ok) {
        output.file = id_of(made);
    }
    return ok;
}

}  // namespace vicfit
