#pragma once

#include <string_view>

// The keys of the settings store, in one place: every reader and writer of a setting names
// it through these constants, so a key's text cannot drift between two call sites.
namespace rivo::storage::keys {

// The Nx account and the ports; merged from config.json at every start.
inline constexpr std::string_view kUsername = "Username";
inline constexpr std::string_view kPassword = "Password";  // stored encrypted
inline constexpr std::string_view kPort = "Port";
inline constexpr std::string_view kNxPort = "NxPort";
// The log level word: "true"/"debug", "warn", "error", anything else Info.
inline constexpr std::string_view kDebug = "debug";

// The local Nx server as last seen: its id without braces, its version, the connection state
// and the program's session token (stored encrypted).
inline constexpr std::string_view kHardwareId = "HardwareID";
inline constexpr std::string_view kNxVersion = "NxVersion";
inline constexpr std::string_view kNxStatus = "nxstatus";
inline constexpr std::string_view kBearerToken = "BearerToken";

// The rule filter text of the rule group page.
inline constexpr std::string_view kRulePrefix = "rulePrefix";

// The recent actions log: whether it records ("true"/"false") and how many entries it keeps.
inline constexpr std::string_view kRecentActionsLogging = "recentActionsLogging";
inline constexpr std::string_view kMaxRecentActions = "maxRecentActions";
// Whether the lasting history records ("false" switches it off; anything else keeps it on), and
// its retention: days a row is kept and rows kept at most (0: no limit).
inline constexpr std::string_view kHistoryLogging = "historyLogging";
inline constexpr std::string_view kHistoryMaxAgeDays = "historyMaxAgeDays";
inline constexpr std::string_view kHistoryMaxRows = "historyMaxRows";

// The program's web page in the Nx client.
inline constexpr std::string_view kRivoWebPageId = "RivoWebPageId";

// The Nx server and rule shape to which the soft trigger rules are bound.
inline constexpr std::string_view kSoftTriggerBoundHardwareId = "SoftTriggerBoundHardwareID";
inline constexpr std::string_view kSoftTriggerBoundShapeKey = "SoftTriggerBoundShapeKey";

}  // namespace rivo::storage::keys
