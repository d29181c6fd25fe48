/*
 * Test double for the Nx client: canned public members answer the camera, server, admin, session
 * and thumbnail queries, and each of those answers increments requests so tests can count the Nx
 * calls a page made. The other calls return a "not faked" error or an empty value, and they are
 * not counted. Tests fill the members before sending a request and read requests or thumbnailIds
 * afterwards.
 */
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nx/nx_client.h"
#include "support/nx_client_stub.h"

namespace rivo::testing {

// An Nx client that answers from its members and counts the requests it would have made.
class FakeNx : public NxClientStub {
public:
    std::map<std::string, std::string> sessions;  // token -> user name
    std::set<std::string> admins;
    std::vector<nx::camerasJson> cameras;
    std::vector<nx::ServersJson> servers;
    std::string thumbnail = "JPEGBYTES";
    // Atomic, so increments from concurrent calls are not lost.
    std::atomic<int> requests{0};
    std::vector<std::string> thumbnailIds;

    // The comma operator increments requests first, then returns cameras.
    std::vector<nx::camerasJson> CameraPasswords() override { return ++requests, cameras; }
    Result<std::string> DeviceImage(std::string_view, std::string_view, std::string_view) override {
        return Error("not faked");
    }
    bool IsAdmin(std::string_view user) override { return ++requests, admins.count(std::string(user)) > 0; }
    Result<std::vector<std::string>> AdminNames() override {
        return ++requests, std::vector<std::string>(admins.begin(), admins.end());
    }
    Result<std::vector<nx::User>> ListUsers() override { return Error("not faked"); }
    nx::local LocalServer() override { return {}; }
    Result<std::vector<nx::NxStorage>> LocalStorages() override { return Error("not faked"); }
    std::vector<nx::ServersJson> RefreshServers() override { return ++requests, servers; }
    Status RefreshSession() override { return Error("not faked"); }
    std::string ServerBuild() override { return {}; }
    std::string ServerVersion() override { return {}; }
    // An unknown token yields a default-constructed Session with Username and Token unset, and the
    // lookup still counts as a request.
    nx::Session SessionDetails(std::string_view token) override {
        ++requests;
        auto it = sessions.find(std::string(token));
        nx::Session s;
        if (it != sessions.end()) s.Username = it->second, s.Token = it->first;
        return s;
    }
    Status SetUserEnabled(std::string_view, bool) override { return Error("not faked"); }
    Result<nx::NxStorage> StorageByID(std::string_view) override { return Error("not faked"); }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage&) override { return Error("not faked"); }
    std::string Thumbnail(std::string_view id) override {
        ++requests;
        // Every requested id is kept in call order, duplicates included, so tests can check which
        // thumbnails a page asked for.
        thumbnailIds.emplace_back(id);
        return thumbnail;
    }
};

}  // namespace rivo::testing
