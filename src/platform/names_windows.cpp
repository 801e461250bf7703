// SPDX-License-Identifier: MIT
// Names and identities on Windows (platform/windows.hpp): a UTF-8 name as
// the full wide path Windows resolves it to, and what that path reaches.
#include <cwchar>

#include "image/heap.hpp"
#include "platform/windows.hpp"

namespace vicfit::windows {

namespace {

constexpr std::wstring_view long_unc_prefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view device_prefix = L"\\\\.\\";

// The path of the file open in `handle`, links resolved, as a heap string
// with the long-path prefix; null on failure (Wine's fails past MAX_PATH).
wchar_t* final_path(HANDLE handle) {
    // With no buffer the call returns the size it needs, terminating null included, so `units` is
    // the allocation size; a later call that succeeds returns the length without the null, which
    // is less.
    const DWORD units = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (units == 0) return nullptr;
    auto* path = static_cast<wchar_t*>(heap_alloc(units * sizeof(wchar_t)));
    if (path != nullptr && ::GetFinalPathNameByHandleW(handle, path, units, FILE_NAME_NORMALIZED) >= units) {
        heap_release(path);
        return nullptr;
    }
    return path;
}

}  // namespace

// Measures all parts first, then copies them into one block with room for the null: parts of 2 and
// 1 characters allocate 4. The views need no terminator of their own. The caller owns the result,
// which is null when memory runs out.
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

// A length of -1 makes the conversion include the terminating null, so even an empty name counts 1
// unit and 0 always means failure. Invalid UTF-8 fails instead of turning into replacement
// characters that could name another file.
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
    // This test comes first because a UNC path and both prefixes all begin with two backslashes.
    // The path is kept as it is, and ownership of `full` passes to `place`.
    if (path.starts_with(long_prefix)) {
        place.path = full;
        return place;
    }
    place.device_spelling = path.starts_with(device_prefix);
    // A device path is copied unchanged. \\server\share\f loses its two backslashes and becomes
    // \\?\UNC\server\share\f; a drive path just gets `long_prefix` in front.
    if (place.device_spelling)
        place.path = joined({path});
    else if (path.starts_with(L"\\\\"))
        place.path = joined({long_unc_prefix, path.substr(2)});
    else
        place.path = joined({long_prefix, path});
    // `path` is a view into `full`, so this release must follow the last `joined`.
    heap_release(full);
    return place;
}

wchar_t* long_form(std::wstring_view path) {
    if (!path.starts_with(device_prefix)) return joined({path});
    return joined({long_prefix, path.substr(device_prefix.size())});
}

std::wstring_view folder_of(std::wstring_view path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring_view::npos ? std::wstring_view{} : path.substr(0, slash + 1);
}

std::wstring_view final_part(std::wstring_view path) { return path.substr(folder_of(path).size()); }

// Asks the system what the device name maps to instead of comparing it with "pipe", so another
// name for the pipe device is recognised too.
bool pipe_path(std::wstring_view path) {
    if (!path.starts_with(device_prefix) && !path.starts_with(long_prefix)) return false;
    // One length is cut for either prefix, which relies on both being equally long.
    const std::wstring_view rest = path.substr(device_prefix.size());
    const std::wstring_view device = rest.substr(0, rest.find(L'\\'));
    // A device name is short ("pipe", "C:", "GLOBALROOT"); anything longer is no pipe.
    wchar_t name[32];
    wchar_t mapped[64];
    // Equal sizes mean that no backslash follows the device name, so a bare device is no pipe
    // path.
    if (device.empty() || device.size() >= std::size(name) || device.size() == rest.size()) return false;
    std::wmemcpy(name, device.data(), device.size());
    name[device.size()] = L'\0';
    if (::QueryDosDeviceW(name, mapped, static_cast<DWORD>(std::size(mapped))) == 0) return false;
    constexpr std::wstring_view pipes = L"\\Device\\NamedPipe";
    const std::wstring_view target = mapped;
    // The next character must end the target or be a backslash, or a longer device name with the
    // same beginning would match.
    return target.size() >= pipes.size() && same_name(target.substr(0, pipes.size()), pipes) &&
           (target.size() == pipes.size() || target[pipes.size()] == L'\\');
}

// Zero access asks for neither reading nor writing, and backup semantics let a folder be opened as
// well. The caller closes the handle.
HANDLE look_at(const wchar_t* path) {
    return ::CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The high half is widened before the shift: halves 1 and 2 give 0x100000002.
FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

bool identify_path(const wchar_t* path, FileId& id) {
    const HANDLE handle = look_at(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (known) id = id_of(info);
    return known;
}

bool disk_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) != 0;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// When the system gives no final path, builds one from the folder in `path` and the name stored in
// the directory entry, and accepts it only if it reaches the file `id`. The caller owns the
// result.
wchar_t* replaced_path(const wchar_t* path, HANDLE file, FileId id) {
    wchar_t* target = final_path(file);
    if (target != nullptr) return target;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return nullptr;
    ::FindClose(search);
    // For a link, folder and entry name would give the link itself, not the file it leads to.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return nullptr;
    target = joined({folder_of(path), found.cFileName});
    FileId reached{};
    if (target != nullptr && !(identify_path(target, reached) && reached == id)) {
        heap_release(target);
        return nullptr;
    }
    return target;
}

}  // namespace vicfit::windows
