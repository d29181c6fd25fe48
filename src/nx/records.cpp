/*
 * Gives each Nx record its list of JSON members and binds nlohmann's to_json/from_json hooks in
 * this namespace to the generic walkers of record_fields.h, so get<T>() and ordered_json
 * conversions of these records go through the lists. Each list takes its record through the Is
 * concept, so the writer uses it on a const record and the reader on a mutable one. The order of
 * calls in a list is the member order of the written object, and each key here is used for both
 * directions.
 */
#include "nx/records.h"

#include "nx/record_fields.h"

namespace rivo::nx {

using jsonio::Is;
using jsonio::Omit;

// The members of each record, in the order they are written.

void fields(auto& v, Is<Session> auto& r) {
    v("ageS", r.AgeS);
    v("expiresInS", r.ExpiresInS);
    v("token", r.Token);
    v("username", r.Username);
}

void fields(auto& v, Is<local> auto& r) {
    v("id", r.ID);
    v("version", r.Version);
}

void fields(auto& v, Is<UserRole> auto& r) {
    v("accessibleResources", r.AccessibleResources);
    v("id", r.ID);
    v("name", r.Name);
    // Omit affects writing only: the Reader ignores it, so a missing "permissions" reads as empty.
    v("permissions", r.Permissions, Omit::WhenEmpty);
    v("isHttpDigestEnabled", r.IsHttpDigestEnabled, Omit::WhenEmpty);
}

void fields(auto& v, Is<ServerOsInfo> auto& r) {
    v("platform", r.Platform);
    v("variant", r.Variant);
    v("variantVersion", r.VariantVersion);
}

void fields(auto& v, Is<ServersJson> auto& r) {
    v("endpoints", r.Endpoints);
    v("name", r.Name);
    // A nested record: always written as an object, read only when "osInfo" is present.
    v("osInfo", r.OsInfo);
    v("status", r.Status, Omit::WhenEmpty);
    v("id", r.Id);
}

void fields(auto& v, Is<CameraCredentials> auto& r) {
    v("password", r.Password);
    v("user", r.User);
}

void fields(auto& v, Is<camerasJson> auto& r) {
    // The nested credentials are written whole on every encode, Password included.
    v("credentials", r.Credentials);
    v("mac", r.Mac);
    v("model", r.Model);
    v("name", r.Name);
    v("vendor", r.Vendor, Omit::WhenEmpty);
    v("id", r.Id);
    v("status", r.Status);
}

void fields(auto& v, Is<User> auto& r) {
    v("email", r.Email, Omit::WhenEmpty);
    v("fullName", r.FullName, Omit::WhenEmpty);
    v("id", r.ID);
    // The key matches UserRole's "isHttpDigestEnabled", although the field name is spelled
    // differently.
    v("isHttpDigestEnabled", r.IsHTTPDigestEnabled, Omit::WhenEmpty);
    v("name", r.Name);
    v("userRoleId", r.UserRoleID, Omit::WhenEmpty);
    v("type", r.Type, Omit::WhenEmpty);
    v("permissions", r.Permissions, Omit::WhenEmpty);
    // Booleans omitted when false still round-trip: a missing member leaves the reader's default
    // of false.
    v("isOwner", r.IsOwner, Omit::WhenEmpty);
    v("isEnabled", r.IsEnabled, Omit::WhenEmpty);
}

void fields(auto& v, Is<nxStorageAPIRecord> auto& r) {
    v("id", r.Id);
    v("type", r.Type);
    v("isUsedForWriting", r.IsUsedForWriting);
    v("path", r.Path);
    // Space comes from "parameters"."space" and is read only when "parameters" is present. On
    // writing, "parameters" is always written, and "space" appears only when Space is set, so an
    // unset Space gives "parameters": {}.
    v.object("parameters", [&](auto& parameters) { parameters("space", r.Space); });
}

void fields(auto& v, Is<NxWebPage> auto& r) {
    // A page without an id goes out without an "id" member, as a create body needs.
    v("id", r.ID, Omit::WhenEmpty);
    v("name", r.Name);
    v("url", r.URL);
    v("parentId", r.ParentID);
    v("certificateCheck", r.CertificateCheck);
    v("proxyDomainAllowList", r.ProxyDomainAllowList);
}

void fields(auto& v, Is<nxWebPageDTO> auto& r) {
    v("id", r.ID);
    v("name", r.Name);
    v("url", r.URL);
    v("parentId", r.ParentID);
    v("certificateCheck", r.CertificateCheck);
    v("proxyDomainAllowList", r.ProxyDomainAllowList);
    // Parameters is kept raw for hydrateNxWebPageProxyFromParameters. This record has a from_json
    // here but no to_json, so its list is walked only for reading.
    v("parameters", r.Parameters);
}

void fields(auto& v, Is<nxResourceParam> auto& r) {
    v("name", r.Name);
    v("resourceId", r.ResourceID);
    v("value", r.Value);
}

// Defined in the records' own namespace so that nlohmann finds these conversions by
// argument-dependent lookup.
void to_json(nlohmann::ordered_json& j, const Session& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, Session& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const local& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, local& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const UserRole& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, UserRole& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const ServersJson& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, ServersJson& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const camerasJson& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, camerasJson& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const User& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, User& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const nxStorageAPIRecord& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, nxStorageAPIRecord& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const NxWebPage& v) {
    j = jsonio::writeFields(v);
    // The writer emits an empty list as []. Assigning to the existing key replaces the value in
    // place in the ordered object, so the member keeps its position and becomes null.
    if (v.ProxyDomainAllowList.empty()) j["proxyDomainAllowList"] = nullptr;
}
void from_json(const nlohmann::json& j, NxWebPage& v) { jsonio::readFields(j, v); }
void from_json(const nlohmann::json& j, nxWebPageDTO& v) { jsonio::readFields(j, v); }
void to_json(nlohmann::ordered_json& j, const nxResourceParam& v) { j = jsonio::writeFields(v); }
void from_json(const nlohmann::json& j, nxResourceParam& v) { jsonio::readFields(j, v); }

}  // namespace rivo::nx
