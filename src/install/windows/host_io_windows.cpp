/*
 * Reads lines and hidden secrets from standard input, tells whether standard input is a console,
 * and creates the config file only if it does not yet exist. readInputSecret turns console echo
 * off around readInputLine and then restores it. createConfigFile writes and flushes the file, and
 * removes it again if either step fails.
 */
#include <windows.h>

#include "install/host_io.h"
#include "install/windows/wide.h"

namespace rivo::install {
namespace {

// Only descriptor 0 maps to a handle; any other number gives INVALID_HANDLE_VALUE, so every read
// on it fails at once.
HANDLE inputHandle(int fd) { return fd == 0 ? ::GetStdHandle(STD_INPUT_HANDLE) : INVALID_HANDLE_VALUE; }

}  // namespace

std::optional<std::string> readInputLine(int fd) {
    const HANDLE in = inputHandle(fd);
    return readLineFrom([in](char& c) {
        DWORD n = 0;
        // Reads one byte per call; a failed read or a zero-byte read at end of input stops
        // readLineFrom.
        return ::ReadFile(in, &c, 1, &n, nullptr) && n == 1;
    });
}

std::optional<std::string> readInputSecret(int fd) {
    const HANDLE in = inputHandle(fd);
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file; then the mode is left untouched and no extra
    // newline is written.
    const bool console = ::GetConsoleMode(in, &mode) != 0;
    if (console) ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    auto line = readInputLine(fd);
    if (console) {
        ::SetConsoleMode(in, mode);
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "\r\n", 2, &written, nullptr);
    }
    return line;
}

bool stdinIsTTY() { return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR; }

Result<bool> createConfigFile(const std::filesystem::path& path, std::string_view content) {
    // CREATE_NEW: a file that appeared meanwhile is not overwritten either. The folder's
    // permissions, those of the install folder, decide who reads it.
    const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // An existing file is not an error: false tells the caller that nothing was written.
        if (err == ERROR_FILE_EXISTS) return false;
        return Error("create config.json: " + windows::lastErrorText(err));
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size() && ::FlushFileBuffers(file);
    const DWORD err = ::GetLastError();
    ::CloseHandle(file);
    if (!ok) {
        ::DeleteFileW(path.wstring().c_str());
        return Error("write config.json: " + windows::lastErrorText(err));
    }
    return true;
}

}  // namespace rivo::install
