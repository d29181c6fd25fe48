#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_error.h"

// Records exchanged with the Nx server. Decoding is lenient about missing or null members
// (they stay empty) and strict about members of the wrong type (the decode fails).
// Writing keeps the member order below and leaves out the members marked as omitted
// when empty. Each record's members are listed once, in records.cpp, for both directions.
namespace rivo::nx {

// One Nx login session, as the session lookup answers it.
struct Session {
    std::int64_t AgeS = 0;
    std::int64_t ExpiresInS = 0;
    std::string Token;
    std::string Username;
};

// The server the program runs beside: its id and dotted version.
struct local {
    std::string ID;
    std::string Version;
};

// A row of the administrator check; only the name is used.
struct UserRole {
    std::vector<std::string> AccessibleResources;
    std::string ID;
    std::string Name;
    std::string Permissions;           // omitted when empty
    bool IsHttpDigestEnabled = false;  // omitted when false
};

struct ServerOsInfo {
    std::string Platform;
    std::string Variant;
    std::string VariantVersion;
};

// One server of the Nx system.
struct ServersJson {
    std::vector<std::string> Endpoints;
    std::string Name;
    ServerOsInfo OsInfo;
    std::string Status;  // omitted when empty
    std::string Id;
};

struct CameraCredentials {
    std::string Password;
    std::string User;
};

// One camera with the credentials the Nx server keeps for it.
struct camerasJson {
    CameraCredentials Credentials;
    std::string Mac;
    std::string Model;
    std::string Name;
    std::string Vendor;  // omitted when empty
    std::string Id;
    std::string Status;
};

// One Nx user.
struct User {
    std::string Email;     // omitted when empty
    std::string FullName;  // omitted when empty
    std::string ID;
    bool IsHTTPDigestEnabled = false;  // omitted when false
    std::string Name;
    std::string UserRoleID;   // omitted when empty
    std::string Type;         // omitted when empty
    std::string Permissions;  // omitted when empty
    bool IsOwner = false;     // omitted when false
    bool IsEnabled = false;   // omitted when false
};

// One storage as the server sends it; `Space` is "parameters"."space", absent when the
// server gives none.
struct nxStorageAPIRecord {
    std::string Id;
    std::string Type;
    bool IsUsedForWriting = false;
    std::string Path;
    std::optional<std::int64_t> Space;
};

// A local storage of the Nx server; `Space` holds the free bytes the server reported.
struct NxStorage {
    std::string Id;
    std::string Path;
    std::optional<std::int64_t> Space;
};

// A web page resource of the Nx system, as the program sees it. Written whole, the allow list
// is null when it is empty.
struct NxWebPage {
    std::string ID;  // omitted when empty
    std::string Name;
    std::string URL;
    std::string ParentID;
    bool CertificateCheck = false;
    std::vector<std::string> ProxyDomainAllowList;
};

// A web page as the server answers it: the page's members and, raw, its "parameters" (null
// when absent), where older servers keep the proxy settings.
struct nxWebPageDTO {
    std::string ID;
    std::string Name;
    std::string URL;
    std::string ParentID;
    bool CertificateCheck = false;
    std::vector<std::string> ProxyDomainAllowList;
    nlohmann::json Parameters;
};

// One resource parameter of the legacy API.
struct nxResourceParam {
    std::string Name;
    std::string ResourceID;
    std::string Value;
};

void to_json(nlohmann::ordered_json& j, const Session& v);
void from_json(const nlohmann::json& j, Session& v);
void to_json(nlohmann::ordered_json& j, const local& v);
void from_json(const nlohmann::json& j, local& v);
void to_json(nlohmann::ordered_json& j, const UserRole& v);
void from_json(const nlohmann::json& j, UserRole& v);
void to_json(nlohmann::ordered_json& j, const ServersJson& v);
void from_json(const nlohmann::json& j, ServersJson& v);
void to_json(nlohmann::ordered_json& j, const camerasJson& v);
void from_json(const nlohmann::json& j, camerasJson& v);
void to_json(nlohmann::ordered_json& j, const User& v);
void from_json(const nlohmann::json& j, User& v);
void to_json(nlohmann::ordered_json& j, const nxStorageAPIRecord& v);
void from_json(const nlohmann::json& j, nxStorageAPIRecord& v);
void to_json(nlohmann::ordered_json& j, const NxWebPage& v);
void from_json(const nlohmann::json& j, NxWebPage& v);
void from_json(const nlohmann::json& j, nxWebPageDTO& v);
void to_json(nlohmann::ordered_json& j, const nxResourceParam& v);
void from_json(const nlohmann::json& j, nxResourceParam& v);

// Decodes `body` as a `T` (or a list of them). An absent body, bad JSON or a member of the
// wrong type gives std::nullopt; the error goes to `error` when given, as a text that is safe
// to log (`jsonErrorText`: the answer may hold passwords, which the library's texts quote).
template <class T>
std::optional<T> decodeJson(const std::optional<std::string>& body, std::string* error = nullptr) {
    if (!body) {
        if (error) *error = "no body";
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(*body).get<T>();
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = jsonErrorText(e);
        return std::nullopt;
    }
}

}  // namespace rivo::nx
