#include "nx/records.h"

#include "nx/json_members.h"

namespace rivo::nx {
namespace {

using ojson = nlohmann::ordered_json;

using jsonio::read;

void putIfSet(ojson& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

void putIfSet(ojson& j, const char* key, bool value) {
    if (value) j[key] = true;
}

}  // namespace

void to_json(ojson& j, const Session& v) {
    j = ojson::object();
    j["ageS"] = v.AgeS;
    j["expiresInS"] = v.ExpiresInS;
    j["token"] = v.Token;
    j["username"] = v.Username;
}

void from_json(const nlohmann::json& j, Session& v) {
    read(j, "ageS", v.AgeS);
    read(j, "expiresInS", v.ExpiresInS);
    read(j, "token", v.Token);
    read(j, "username", v.Username);
}

void to_json(ojson& j, const local& v) {
    j = ojson::object();
    j["id"] = v.ID;
    j["version"] = v.Version;
}

void from_json(const nlohmann::json& j, local& v) {
    read(j, "id", v.ID);
    read(j, "version", v.Version);
}

void from_json(const nlohmann::json& j, UserRole& v) {
    read(j, "accessibleResources", v.AccessibleResources);
    read(j, "id", v.ID);
    read(j, "name", v.Name);
    read(j, "permissions", v.Permissions);
    read(j, "isHttpDigestEnabled", v.IsHttpDigestEnabled);
}

void to_json(ojson& j, const ServersJson& v) {
    j = ojson::object();
    j["endpoints"] = v.Endpoints;
    j["name"] = v.Name;
    j["osInfo"] = ojson{
        {"platform", v.OsInfo.Platform}, {"variant", v.OsInfo.Variant}, {"variantVersion", v.OsInfo.VariantVersion}};
    putIfSet(j, "status", v.Status);
    j["id"] = v.Id;
}

void from_json(const nlohmann::json& j, ServersJson& v) {
    read(j, "endpoints", v.Endpoints);
    read(j, "name", v.Name);
    if (auto it = j.find("osInfo"); it != j.end() && !it->is_null()) {
        read(*it, "platform", v.OsInfo.Platform);
        read(*it, "variant", v.OsInfo.Variant);
        read(*it, "variantVersion", v.OsInfo.VariantVersion);
    }
    read(j, "status", v.Status);
    read(j, "id", v.Id);
}

void to_json(ojson& j, const camerasJson& v) {
    j = ojson::object();
    j["credentials"] = ojson{{"password", v.Credentials.Password}, {"user", v.Credentials.User}};
    j["mac"] = v.Mac;
    j["model"] = v.Model;
    j["name"] = v.Name;
    putIfSet(j, "vendor", v.Vendor);
    j["id"] = v.Id;
    j["status"] = v.Status;
}

void from_json(const nlohmann::json& j, camerasJson& v) {
    if (auto it = j.find("credentials"); it != j.end() && !it->is_null()) {
        read(*it, "password", v.Credentials.Password);
        read(*it, "user", v.Credentials.User);
    }
    read(j, "mac", v.Mac);
    read(j, "model", v.Model);
    read(j, "name", v.Name);
    read(j, "vendor", v.Vendor);
    read(j, "id", v.Id);
    read(j, "status", v.Status);
}

void to_json(ojson& j, const User& v) {
    j = ojson::object();
    putIfSet(j, "email", v.Email);
    putIfSet(j, "fullName", v.FullName);
    j["id"] = v.ID;
    putIfSet(j, "isHttpDigestEnabled", v.IsHTTPDigestEnabled);
    j["name"] = v.Name;
    putIfSet(j, "userRoleId", v.UserRoleID);
    putIfSet(j, "type", v.Type);
    putIfSet(j, "permissions", v.Permissions);
    putIfSet(j, "isOwner", v.IsOwner);
    putIfSet(j, "isEnabled", v.IsEnabled);
}

void from_json(const nlohmann::json& j, User& v) {
    read(j, "email", v.Email);
    read(j, "fullName", v.FullName);
    read(j, "id", v.ID);
    read(j, "isHttpDigestEnabled", v.IsHTTPDigestEnabled);
    read(j, "name", v.Name);
    read(j, "userRoleId", v.UserRoleID);
    read(j, "type", v.Type);
    read(j, "permissions", v.Permissions);
    read(j, "isOwner", v.IsOwner);
    read(j, "isEnabled", v.IsEnabled);
}

void from_json(const nlohmann::json& j, nxStorageAPIRecord& v) {
    read(j, "id", v.Id);
    read(j, "type", v.Type);
    read(j, "isUsedForWriting", v.IsUsedForWriting);
    read(j, "path", v.Path);
    if (auto it = j.find("parameters"); it != j.end() && !it->is_null()) {
        read(*it, "space", v.Space);
    }
}

}  // namespace rivo::nx
