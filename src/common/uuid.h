#pragma once

#include <string>

#include "common/result.h"

namespace rivo {

// A random (version 4) UUID in canonical lower-case form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", drawn from the system's cryptographic random
// source; "failed to read random bytes" when that source fails.
[[nodiscard]] Result<std::string> newRandomUUID();

}  // namespace rivo
