#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The console and the files of a first installation, as this operating system does them.
namespace rivo::install {

// One line from `nextByte` (which sets its argument to the next byte, or answers false at the
// end), without its line break; nothing at the end of the input or for a line longer than
// 65536 bytes. Each system's input reading below is this over its own read call.
template <class NextByte>
std::optional<std::string> readLineFrom(NextByte nextByte) {
    constexpr std::size_t kMaxLineBytes = 65536;
    std::string line;
    bool tooLong = false, any = false;
    char c = 0;
    while (nextByte(c)) {
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxLineBytes)
            line += c;
        else
            tooLong = true;
    }
    if (!any || tooLong) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One line of input, without its line break; nothing at the end of the input or for a line
// longer than 65536 bytes.
std::optional<std::string> readInputLine(int fd);
// The same with the terminal's echo off (but for the line break), restored afterwards.
std::optional<std::string> readInputSecret(int fd);
// Whether standard input is a character device (a terminal).
bool stdinIsTTY();

// Creates the file with the content, readable by its owner only, and makes it durable; false
// (and nothing written) when it exists. Errors: "create config.json: %w", "write config.json: %w".
[[nodiscard]] Result<bool> createConfigFile(const std::filesystem::path& path, std::string_view content);

}  // namespace rivo::install
