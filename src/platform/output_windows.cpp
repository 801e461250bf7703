// SPDX-License-Identifier: MIT
// The outputs of platform/output.hpp on Windows, with Win32 calls, from a
// name to its publication; the parts it rests on are listed in windows.hpp.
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
// open_output opens the name once, before any work, with the access it is
// written with: a device is kept open and written through that handle; a
// folder, a read-only file or one this process may not write is refused; a
// file, or a new name, has its folder held open until its output closes.
//
// Just before the hand-over the folder's path must still lead to the held
// folder, and the name must hold nothing the output may not replace: the
// file to keep, a link, a folder. The new file gets what any new file in its
// folder gets (the folder's inherited ACL); the old file's own ACL is not
// carried over, but its hidden, system and not-content-indexed attributes
// are, as `copy` carries them.
#include <fcntl.h>
#include <io.h>

#include <new>

#include "image/heap.hpp"
#include "platform/windows.hpp"

namespace vicfit {

using namespace windows;

namespace {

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

void close_held(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// Releases what the output holds and empties it.
void release(Output& output) {
    if (OutputState* state = output.state) {
        close_held(state->folder);
        close_held(state->target);
        heap_release(state->path);
        heap_release(state->temporary);
        heap_release(state);
    }
    output = {};
}

// Holds the folder at `path`, shared for neither deletion nor renaming, so
// that nobody can swap it for another folder or a link while the output is
// open, and records its identity. The hold needs an access that takes part
// in sharing: listing, or else adding files, for a folder that one may only
// drop files into. False when it is no folder on a disk or cannot be held.
bool hold_folder(std::wstring_view path, OutputState& state) {
    wchar_t* folder = joined({path});
    if (folder == nullptr) return false;
    for (const DWORD access : {FILE_LIST_DIRECTORY, FILE_ADD_FILE}) {
        state.folder = ::CreateFileW(folder, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (state.folder != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    heap_release(folder);
    BY_HANDLE_FILE_INFORMATION info;
    if (state.folder == INVALID_HANDLE_VALUE || !disk_identity(state.folder, info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    state.folder_id = id_of(info);
    return true;
}

// Whether the path of the output's folder still leads to the folder held.
// Windows lets nobody rename a folder that is open, nor one above it, but a
// file system behind it may (Wine's, to a Linux process), and a link
// further up may be changed: then the path leads elsewhere, possibly to the
// source's folder, and the output must not be written there.
bool folder_still_held(const OutputState& state) {
    wchar_t* folder = joined({folder_of(state.path)});
    FileId now{};
    const bool held = folder != nullptr && identify_path(folder, now) && now == state.folder_id;
    heap_release(folder);
    return held;
}

// Whether the pipe open in `handle` is one of Windows' own, whose reader
// takes what is written or fails the write. Under Wine a Linux FIFO is a
// pipe of another kind, which Wine opens with a reader of its own in this
// process: what is written to it when nobody else reads is lost without an
// error, and nothing tells whether anybody does.
bool windows_pipe(HANDLE handle) {
    DWORD flags = 0;
    return ::GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr) != 0 ||
           ::GetLastError() != ERROR_INVALID_FUNCTION;
}

// Opens the existing disk file `opened`, reached by the long-form `path`, to
// be replaced in the folder that holds it. False for a folder, a read-only
// file (which `copy` does not overwrite either, and which the system lets
// some processes open for writing all the same), or a file whose own path or
// folder cannot be had.
bool open_existing(const wchar_t* path, HANDLE opened, const BY_HANDLE_FILE_INFORMATION& info,
                   OutputState& state) {
    state.exists = true;
    state.file = id_of(info);
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return false;
    state.path = replaced_path(path, opened, state.file);
    return state.path != nullptr && hold_folder(folder_of(state.path), state);
}

// Opens the long-form `path` that reaches no file, as a new name in its
// folder. An entry the system shows there all the same is a link that leads
// nowhere, which is refused, since it would be lost (Wine shows none; the
// hand-over finds it there).
bool open_new(const wchar_t* path, OutputState& state) {
    if (::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return false;
    state.path = joined({path});
    if (state.path == nullptr || !hold_folder(folder_of(path), state)) return false;
    state.file = state.folder_id;
    return true;
}

// Opens in place what `opened` (open for writing, and now the output's)
// reaches outside any folder: a device, a pipe, or a device name that the
// system maps to a disk file (Wine's dosdevices, DefineDosDevice), which is
// written over from its start and cut, so that no old tail outlives it.
// False for a pipe nobody can be known to read.
bool open_in_place(HANDLE opened, OutputState& state) {
    state.target = opened;
    BY_HANDLE_FILE_INFORMATION info;
    if (disk_identity(opened, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        state.way = Way::over_start;
        state.exists = true;
        state.file = id_of(info);
        return true;
    }
    state.way = Way::device;
    return ::GetFileType(opened) != FILE_TYPE_PIPE || windows_pipe(opened);
}

// Opens the name at `place` into the empty `state`; false when it cannot be.
bool open_state(const Place& place, OutputState& state) {
    wchar_t* path = long_form(place.path);
    if (path == nullptr) return false;
    // An entry of the device namespace itself ("\\.\NUL", "\\.\C:", "\\.\LPT1")
    // is a device even where the system calls it a disk.
    const bool namespace_entry = folder_of(path) == long_prefix;
    // The one open before any work, with the access the output is written
    // with: a pipe takes every open for a connection of its reader.
    HANDLE opened = ::CreateFileW(place.path, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD error = opened == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    // Held open by another program without write sharing (its rename is
    // tried again later), or not to be written (read-only, a folder): only
    // looked at, to tell which.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) opened = look_at(place.path);
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = false;
    if (opened == INVALID_HANDLE_VALUE) {
        ok = error == ERROR_FILE_NOT_FOUND && open_new(path, state);
    } else if (!namespace_entry && ::GetFileType(opened) == FILE_TYPE_DISK) {
        // A file on a disk is replaced in the folder that holds it; one that
        // cannot be identified is not written.
        ok = disk_identity(opened, info) && error != ERROR_ACCESS_DENIED && open_existing(path, opened, info, state);
        ::CloseHandle(opened);
    } else if (error == ERROR_SUCCESS) {
        ok = open_in_place(opened, state);
    } else {
        ::CloseHandle(opened);
    }
    heap_release(path);
    return ok;
}

// What stands under an output's name just before its hand-over.
enum class Entry {
    none,     // nothing the system shows
    file,     // a file the output replaces
    refused,  // what it must not replace
};

// What stands at `path`: a file that the output may replace, or what it must
// not: the file `keep` (when not null), a folder, a link (a name surrogate:
// a symbolic link or a junction, which would be lost), or anything the
// system cannot identify.
Entry entry_at(const wchar_t* path, const FileId* keep) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? Entry::none : Entry::refused;
    ::FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0)))
        return Entry::refused;
    FileId standing{};
    if (!identify_path(path, standing) || (keep != nullptr && standing == *keep)) return Entry::refused;
    return Entry::file;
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

// Hands the temporary open in `handle` over to the output's name: made a new
// name where nothing stands, or replacing the file that stands there, unless
// that is one the output must not replace. A name taken between the look and
// the hand-over is looked at again; one that the system still does not show
// is a link that leads nowhere (under Wine), which stays as it is. Returns
// whether the temporary was handed over.
bool hand_over(HANDLE handle, OutputState& state, const FileId* keep) {
    Entry entry = entry_at(state.path, keep);
    if (entry == Entry::none) {
        if (publish(handle, state, false)) return true;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
        entry = entry_at(state.path, keep);
    }
    return entry == Entry::file && keep_attributes(handle, state.path) && publish(handle, state, true);
}

}  // namespace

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
    const bool ok = place.path != nullptr && open_state(place, *output.state);
    heap_release(place.path);
    if (!ok) release(output);
    return ok;
}

bool reached_file(const char* name, FileId& id) {
    const Place place = place_of(name);
    if (place.path == nullptr) return false;
    // A pipe is no file, and a look at one would be taken for a connection.
    const HANDLE handle = pipe_path(place.path) ? INVALID_HANDLE_VALUE : look_at(place.path);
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
    const OutputState& x = *a.state;
    const OutputState& y = *b.state;
    // A device has no file to lose: NUL or CON may take both outputs.
    if (x.way == Way::device || y.way == Way::device) return false;
    if (x.exists || y.exists) return x.exists && y.exists && x.file == y.file;
    return x.file == y.file && same_name(final_part(x.path), final_part(y.path));
}

bool begin_output(Output& output) {
    OutputState& state = *output.state;
    if (state.way != Way::replace) {
        output.stream = stream_on(state.target);
        state.target = INVALID_HANDLE_VALUE;
    } else if (folder_still_held(state)) {
        // Closing the handle, on any failure, deletes the temporary.
        const HANDLE handle = make_temporary(state);
        if (handle != INVALID_HANDLE_VALUE) output.stream = stream_on(handle);
    }
    if (output.stream != nullptr) return true;
    release(output);
    return false;
}

bool close_output(Output& output, bool written, const FileId* keep) {
    OutputState& state = *output.state;
    bool ok = std::fflush(output.stream) == 0 && written;
    const HANDLE handle = handle_of(output.stream);
    BY_HANDLE_FILE_INFORMATION made;
    switch (state.way) {
    case Way::device:
        break;
    case Way::over_start:
        // Cut where the new content ends.
        ok = ok && ::SetEndOfFile(handle) != 0 && ::FlushFileBuffers(handle) != 0 &&
             ::GetFileInformationByHandle(handle, &made) != 0;
        break;
    case Way::replace:
        // Not handed over and still marked, the temporary goes when its handle closes.
        ok = ok && ::FlushFileBuffers(handle) != 0 && ::GetFileInformationByHandle(handle, &made) != 0 &&
             folder_still_held(state) && hand_over(handle, state, keep);
        break;
    }
    ok = std::fclose(output.stream) == 0 && ok;
    const bool identified = state.way != Way::device;
    release(output);
    if (ok && identified) output.file = id_of(made);
    return ok;
}

}  // namespace vicfit
