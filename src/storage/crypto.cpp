/*
 * Encrypts and decrypts stored passwords with AES-128-GCM through OpenSSL, using a key derived
 * from a text key material, and carries the bytes as standard padded Base64. encryptPassword draws
 * a fresh nonce, derives the key and encodes nonce, ciphertext and tag together. decryptPassword
 * decodes and splits the same layout before checking the tag. generateKeyMaterial makes new
 * material from the random source, and sanitizeHardwareID decides which of its characters count
 * toward the key.
 */
#include "storage/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace rivo::storage {
namespace {

// 12 bytes is the GCM nonce length OpenSSL uses by default, so no length has to be set on the
// context.
constexpr std::size_t kNonceSize = 12;
// The full 16-byte GCM tag, written after the ciphertext and checked on decryption.
constexpr std::size_t kTagSize = 16;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every return path; each caller checks for a null context.
CipherCtx newCipherCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The same error covers a message too short to hold a tag and a failed tag check, so callers
// cannot tell them apart.
Error authenticationFailed() { return Error("cipher: message authentication failed"); }

}  // namespace

// For "AB-12 é" the result is "AB12" without keepHyphen and "AB-12" with it.
std::string sanitizeHardwareID(std::string_view text, bool keepHyphen) {
    std::string out;
    for (unsigned char c : text) {
        if (isAsciiAlnum(c) || (keepHyphen && c == '-')) out += static_cast<char>(c);
    }
    return out;
}

// Each key byte is the ASCII code of a character, not a hex value: material "ab-12" gives the
// codes of 'a', 'b', '1' and '2' followed by twelve zero bytes.
PasswordKey derivePasswordKey(std::string_view keyMaterial) {
    PasswordKey key{};
    std::string clean = sanitizeHardwareID(keyMaterial, false);
    for (std::size_t i = 0; i < key.size() && i < clean.size(); i++) key[i] = static_cast<std::uint8_t>(clean[i]);
    return key;
}

Result<std::string> randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // With n of zero, RAND_bytes is not called and the result is an empty string.
    if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return Error("failed to read random bytes");
    return out;
}

Result<std::string> encryptPassword(std::string_view plain, std::string_view keyMaterial) {
    auto nonce = randomBytes(kNonceSize);
    if (!nonce) return nonce.error();
    PasswordKey key = derivePasswordKey(keyMaterial);

    CipherCtx ctx = newCipherCtx();
    // Layout: nonce, then ciphertext of the same length as plain, then tag. A 5-byte password
    // gives 33 bytes, or 44 Base64 characters.
    std::string out = *nonce;
    out.resize(kNonceSize + plain.size() + kTagSize);
    unsigned char* cipher = bytes(out) + kNonceSize;
    int len = 0;
    int finalLen = 0;
    // In GCM mode the final call adds no bytes, so the tag is written right after the ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), bytes(*nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + len + finalLen) != 1) {
        return Error("cipher: encryption failed");
    }
    return base64Encode(out);
}

Result<std::string> decryptPassword(std::string_view encoded, std::string_view keyMaterial) {
    auto raw = base64Decode(encoded);
    if (!raw) return raw.error();
    // Under 12 bytes gives this distinct error; an empty string decodes to nothing and ends here.
    if (raw->size() < kNonceSize) return Error("ciphertext too short");
    // 12 to 27 bytes cannot hold a tag and count as an authentication failure; exactly 28 bytes
    // decrypt to an empty password.
    if (raw->size() < kNonceSize + kTagSize) return authenticationFailed();

    std::string_view data(*raw);
    std::string_view nonce = data.substr(0, kNonceSize);
    std::string_view cipher = data.substr(kNonceSize, data.size() - kNonceSize - kTagSize);
    // Copied because the tag control call takes a non-const pointer.
    std::string tag(data.substr(data.size() - kTagSize));
    PasswordKey key = derivePasswordKey(keyMaterial);

    CipherCtx ctx = newCipherCtx();
    std::string plain(cipher.size(), '\0');
    int len = 0;
    int finalLen = 0;
    // The tag is set before the final call, which is where GCM verifies it; other key material or
    // a changed byte fails there, and no plaintext is returned.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &finalLen) != 1) {
        return authenticationFailed();
    }
    plain.resize(static_cast<std::size_t>(len + finalLen));
    return plain;
}

Result<std::string> generateKeyMaterial() {
    // GUID-shaped (8-4-4-4-12), but drawn from all ASCII letters and digits: the key is
    // made of the first 16 of them, so this gives it about 95 bits instead of 64.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
    constexpr unsigned kLimit = 256 - (256 % kSize);  // uniform: reject 248..255
    std::string out;
    std::size_t drawn = 0;
    // Draws 64 bytes at a time until 32 characters are accepted; bytes 248 to 255, about 3
    // percent, are skipped, so one batch usually suffices.
    while (drawn < 32) {
        auto random = randomBytes(64);
        if (!random) return random.error();
        for (unsigned char b : *random) {
            if (drawn == 32) break;
            if (b >= kLimit) continue;
            // Hyphens go before the 9th, 13th, 17th and 21st characters, giving 8-4-4-4-12 and 36
            // characters in all; derivePasswordKey drops them.
            if (drawn == 8 || drawn == 12 || drawn == 16 || drawn == 20) out += '-';
            // 248 is 4 × 62, so each of the 62 characters comes from exactly four byte values.
            out += kAlphabet[b % kSize];
            ++drawn;
        }
    }
    return out;
}

std::string base64Encode(std::string_view in) {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes give 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                          std::uint8_t(in[i + 2]);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        // One leftover byte gives two characters and "==", two leftover bytes give three
        // characters and "=".
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    auto valueOf = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    auto illegal = [](std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); };

    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Four characters per group; a length that is not a multiple of four fails at the first
    // missing character, reported at text.size().
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (std::size_t j = 0; j < 4; j++) {
            if (i + j >= text.size()) return illegal(text.size());
            char c = text[i + j];
            bool last = i + 4 == text.size();
            // Padding is accepted only in the last group, at positions 2 and 3, and at position 2
            // only when position 3 is padding too: "QQ==" and "QUI=" pass, "QQ=A" does not.
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                v[j] = 0;
                pad++;
                continue;
            }
            // Any character after a padding character in the group is illegal.
            if (pad > 0) return illegal(i + j);
            v[j] = valueOf(c);
            if (v[j] < 0) return illegal(i + j);
        }
        std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                          std::uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        // Each padding character removes one output byte: "QQ==" yields one byte, "QUI=" yields
        // two.
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace rivo::storage
