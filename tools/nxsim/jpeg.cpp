/*
 * Draws a synthetic RGB test picture in memory and compresses it with the TurboJPEG API. Pixels
 * are written row by row in three layers, each overwriting the last: a tinted gradient, a strip of
 * 32 cells showing the frame's bits, and a moving yellow bar. The compressed bytes are copied into
 * the returned string.
 */
#include "jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <vector>

namespace nxsim {

std::string renderJpeg(int width, int height, uint32_t seed, uint64_t frame) {
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return {};
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    // Each base channel lies in 60..209 and the gradient adds at most 39, so no channel goes past
    // 255.
    const unsigned char r0 = static_cast<unsigned char>(60 + (seed * 37) % 150);
    const unsigned char g0 = static_cast<unsigned char>(60 + (seed * 91) % 150);
    const unsigned char b0 = static_cast<unsigned char>(60 + (seed * 53) % 150);
    const int block = std::max(2, width / 40);
    const int bitsTop = height / 2 - block / 2;
    const int barX = static_cast<int>((frame * 7) % static_cast<uint64_t>(width));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            unsigned char r = static_cast<unsigned char>(r0 + (x * 40) / width);
            unsigned char g = static_cast<unsigned char>(g0 + (y * 40) / height);
            unsigned char b = b0;
            int bitIndex = (x - block) / block;
            // The last column of each cell is left unpainted, which separates neighbouring cells.
            if (y >= bitsTop && y < bitsTop + block && x >= block && bitIndex < 32 && (x - block) % block < block - 1) {
                // Only the low 32 bits of frame are drawn; the leftmost cell shows bit 31.
                bool on = (frame >> (31 - bitIndex)) & 1u;
                r = g = b = on ? 250 : 10;
            }
            if (x >= barX && x < barX + std::max(1, width / 100)) {
                r = 255;
                g = 255;
                b = 0;
            }
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    }
    tjhandle handle = tjInitCompress();
    if (!handle) return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, TJFLAG_FASTDCT);
    std::string result;
    if (rc == 0 && out) result.assign(reinterpret_cast<const char*>(out), size);
    // The output buffer belongs to the library and is released with tjFree whether or not
    // compression succeeded.
    if (out) tjFree(out);
    tjDestroy(handle);
    return result;
}

}  // namespace nxsim
