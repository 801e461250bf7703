// SPDX-License-Identifier: MIT
// The Linux system behind Wine, for the Windows tests that stage what only a
// Linux process can make or do: FIFOs, symbolic links, device names mapped
// to files, a folder moved while a Windows program holds it open. Windows
// only (wine_windows.cpp); outside Wine the paths are empty and no script runs.
#pragma once

#include <string>

namespace vicfit::testing {

// Whether this program runs under Wine.
[[nodiscard]] bool under_wine();

// The Linux path of the Windows path `path` (UTF-8); empty outside Wine.
[[nodiscard]] std::string unix_path(const std::string& path);

// The Linux folder of Wine's device names (dosdevices), where `lpt7` is a
// link to what LPT7 opens; empty outside Wine.
[[nodiscard]] std::string unix_devices();

// `text` in single quotes for the shell.
[[nodiscard]] std::string shell_quoted(const std::string& text);

// Runs `script` with the Linux /bin/sh, as a Linux process, and waits for
// it to end. Its exit status, or -1 when it cannot be run or does not end
// within a minute. The script must not hold a double quote.
[[nodiscard]] int run_unix(const std::string& script);

}  // namespace vicfit::testing
