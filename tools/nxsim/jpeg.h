#pragma once

#include <cstdint>
#include <string>

namespace nxsim {

// A JPEG picture of width x height: a background tinted by `seed` (one tint per camera) with the frame
// counter drawn as a row of black and white blocks (its 32 bits, most significant first) and a moving bar,
// so every frame differs. Returns an empty string on failure.
std::string renderJpeg(int width, int height, uint32_t seed, uint64_t frame);

}  // namespace nxsim
