/*
 * Converts text between UTF-8 and the system's UTF-16, using a sizing call and then a filling
 * call, and turns Windows error codes into text. Empty input returns empty at once, because the
 * conversion calls fail on a zero length.
 */
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

// UTF-8 and the system's UTF-16, and the system's error texts.
namespace rivo::install::windows {

inline std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    // Without a buffer the call returns the needed count; on a conversion failure that count is 0,
    // and the result is empty.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The default argument reads the last error where this is called, so call it before any other API
// call.
inline std::string lastErrorText(DWORD code = ::GetLastError()) {
    return std::system_category().message(static_cast<int>(code));
}

}  // namespace rivo::install::windows
