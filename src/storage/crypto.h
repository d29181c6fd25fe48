#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace rivo::storage {

// Keeps the ASCII letters and digits of `text` (and hyphens when `keepHyphen`), in order;
// every other character, including every non-ASCII byte, is dropped.
std::string sanitizeHardwareID(std::string_view text, bool keepHyphen);

// The AES-128 key of a key material: its first 16 ASCII letters and digits, zero-filled.
using PasswordKey = std::array<std::uint8_t, 16>;
PasswordKey derivePasswordKey(std::string_view keyMaterial);

// Standard Base64 (with padding) of: a fresh 12-byte random nonce, then the AES-128-GCM
// ciphertext of `plain` and its 16-byte tag (no additional data).
[[nodiscard]] Result<std::string> encryptPassword(std::string_view plain, std::string_view keyMaterial);
// The reverse. Errors: invalid Base64, "ciphertext too short" (under 12 bytes), and an
// authentication failure (other key material or damaged text).
[[nodiscard]] Result<std::string> decryptPassword(std::string_view encoded, std::string_view keyMaterial);

// A fresh key material shaped like a GUID: 8-4-4-4-12 lower-case hex digits from the
// system's cryptographic random source.
[[nodiscard]] Result<std::string> generateKeyMaterial();

// `n` bytes from the system's cryptographic random source.
[[nodiscard]] Result<std::string> randomBytes(std::size_t n);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; anything else is an error.
[[nodiscard]] Result<std::string> base64Decode(std::string_view text);

}  // namespace rivo::storage
