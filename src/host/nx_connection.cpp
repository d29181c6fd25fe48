/*
 * Supplies the real Nx connection: an object that owns a transport and an HTTP-based Nx client,
 * and passes the login, server address and plug calls on to that client.
 */
#include "host/nx_connection.h"

#include "nx/transport.h"

namespace rivo::host {
namespace {

class HttpsNxConnection : public NxConnection {
public:
    explicit HttpsNxConnection(storage::SettingsStore& settings) : client_(settings, transport_) {}

    nx::NxClient& client() override { return client_; }
    std::string login(std::string_view user, std::string_view password) override {
        return client_.api().refreshBearerToken(user, password);
    }
    std::string serverUrl() override { return client_.api().getNxServerURL(); }
    void plug(std::shared_ptr<const storage::DbHandle> mirror, softtrigger::SoftTriggerModule& triggers,
              storage::SettingsStore& settings) override {
        client_.setRuleMirror(std::move(mirror));
        softtrigger::plugSoftTriggers(client_, triggers, settings);
    }

private:
    // Declared before client_, so it is built before the client that receives it and destroyed
    // after it.
    nx::Transport transport_;
    nx::httpNxClient client_;
};

}  // namespace

std::unique_ptr<NxConnection> connectNxServer(storage::SettingsStore& settings) {
    return std::make_unique<HttpsNxConnection>(settings);
}

}  // namespace rivo::host
