// SPDX-License-Identifier: MIT
// What the parts of the Windows output layer share: the record an output
// keeps between the calls of platform/output.hpp, and the calls each part
// offers the others. output_windows.cpp runs an output from its name to its
// publication; names_windows.cpp turns names into paths and paths into
// identities; temporary_windows.cpp makes a temporary, marks it for
// deletion and hands it over to its name, and readies the process.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string_view>

#include "platform/output.hpp"

namespace vicfit {

// How an opened output is written.
enum class Way {
    replace,     // a temporary in the held folder, published under the name
    device,      // a device or a pipe, written as it stands through the handle it was opened with
    over_start,  // a disk file that no folder holds (a device name mapped to a file), written over from its start and cut
};

// How a temporary is marked for deletion.
enum class Mark {
    on_close,  // delete-on-close from its creation, which the system can clear and set again
    pending,   // a deletion set just after its creation (where delete-on-close cannot be cleared)
};

// An opened output, as the Windows layer keeps it.
struct OutputState {
    Way way = Way::replace;
    FileId file{};        // the file the name reaches, or the folder of a new name
    bool exists = false;  // whether `file` is the file itself, not its folder
    // Way::replace: the folder the output is published in, held open from
    // open_output to close_output and shared for neither deletion nor
    // renaming, so that it cannot be swapped for another or a link.
    HANDLE folder = INVALID_HANDLE_VALUE;
    FileId folder_id{};
    // Way::device and Way::over_start: the handle written through, until
    // begin_output gives it to the stream.
    HANDLE target = INVALID_HANDLE_VALUE;
    wchar_t* path = nullptr;       // Way::replace: the full path published to; otherwise the name as opened
    wchar_t* temporary = nullptr;  // the temporary's full path, while it exists
    Mark mark = Mark::on_close;    // how the temporary is marked
};

namespace windows {

constexpr std::wstring_view long_prefix = L"\\\\?\\";
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- names_windows.cpp ----

// The parts joined into a new heap string, or null when memory is exhausted.
[[nodiscard]] wchar_t* joined(std::initializer_list<std::wstring_view> parts);

// `text`, UTF-8, as a new heap UTF-16 string; null when it is not UTF-8 or
// memory is exhausted.
[[nodiscard]] wchar_t* wide(const char* text);

// Where a name leads: a full path with the long-path prefix, or one spelled
// with the "\\.\" prefix, which may be a device or a path to a disk file:
// only the system can tell which (open_output asks it).
struct Place {
    wchar_t* path = nullptr;       // heap string; null when the name cannot be resolved
    bool device_spelling = false;  // `path` starts with "\\.\"
};

// The full path of UTF-8 `name`, with "/" turned into "\" and "." and ".."
// resolved as Windows resolves them. Null path on failure.
[[nodiscard]] Place place_of(const char* name);

// `path` with the long-path prefix in place of "\\.\": the two reach the
// same object, but only the first is free of the MAX_PATH limit. Null when
// memory is exhausted.
[[nodiscard]] wchar_t* long_form(std::wstring_view path);

// The folder part of a path, up to and including its last '\'; and the rest.
[[nodiscard]] std::wstring_view folder_of(std::wstring_view path);
[[nodiscard]] std::wstring_view final_part(std::wstring_view path);

// Whether `path` names a pipe ("\\.\pipe\..." however spelled, as the system
// maps the device name): any open of one is a connection to its reader, so
// it is opened once, to be written, and never only looked at.
[[nodiscard]] bool pipe_path(std::wstring_view path);

// A handle on whatever `path` leads to, links followed, that reads and
// writes nothing and lets everyone else do anything; INVALID_HANDLE_VALUE
// when it cannot be opened.
[[nodiscard]] HANDLE look_at(const wchar_t* path);

[[nodiscard]] FileId id_of(const BY_HANDLE_FILE_INFORMATION& info);

// The identity of what `path` leads to; false when it cannot be opened.
[[nodiscard]] bool identify_path(const wchar_t* path, FileId& id);

// The identity of the file or folder open in `handle`, when it is one on a
// disk; false for a device, a pipe, a volume opened whole, or what the
// system cannot tell.
[[nodiscard]] bool disk_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info);

// Whether two final names are one name to Windows, which ignores case.
[[nodiscard]] bool same_name(std::wstring_view a, std::wstring_view b);

// The path that a replacement of the existing file `id`, open in `file` and
// reached by the long-form `path`, is published to: the file's own path,
// links resolved. Where the system cannot give that path (Wine past
// MAX_PATH, some network file systems) and `path`'s last part is no link,
// it is `path`'s folder with the name the folder stores the file under (its
// case and long form kept), provided that it still leads to `id`. Null
// otherwise.
[[nodiscard]] wchar_t* replaced_path(const wchar_t* path, HANDLE file, FileId id);

// ---- temporary_windows.cpp ----

// Makes the temporary for `state.path` in its folder, marked for deletion,
// and sets `state.temporary` and `state.mark`. The handle, or
// INVALID_HANDLE_VALUE with nothing left behind when that fails.
[[nodiscard]] HANDLE make_temporary(OutputState& state);

// Publishes the temporary open in `handle` at `state.path`: renamed over
// the existing file there when `replace`, else made a new name there, which
// fails with ERROR_ALREADY_EXISTS when the name turns out to be taken. The
// temporary's mark is cleared only for the moment of the hand-over, which
// the console's events wait out. Returns whether it was published; either
// way what stays under the temporary's own name goes when `handle` closes.
[[nodiscard]] bool publish(HANDLE handle, OutputState& state, bool replace);

}  // namespace windows
}  // namespace vicfit
