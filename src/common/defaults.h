#pragma once

namespace rivo {

// Process-wide fixed values.
inline constexpr const char* DefaultPort = "8080";    // the program's own web server
inline constexpr const char* DefaultNxPort = "7001";  // the Nx server's HTTP API
inline constexpr const char* serviceName = "rivo";
inline constexpr const char* rivoCookieName = "rivo-runtime-guid";
inline constexpr const char* rivoVersion = RIVO_VERSION;
inline constexpr const char* buildDate = RIVO_BUILD_DATE;

}  // namespace rivo
