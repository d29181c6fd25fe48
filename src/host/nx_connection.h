#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nx/nx_client.h"
#include "softtrigger/soft_trigger.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace rivo::host {

// The Nx server as the App reaches it. `connectNxServer` gives the real one, over HTTPS to
// the address in the settings; a test gives fakes.
class NxConnection {
public:
    virtual ~NxConnection() = default;

    virtual nx::NxClient& client() = 0;
    // A new Nx session token for these credentials; empty on any failure.
    virtual std::string login(std::string_view user, std::string_view password) = 0;
    // The Nx server's base address, shown on the login page.
    virtual std::string serverUrl() = 0;
    // Connects the client's rule refresh to the local rule mirror and the soft-trigger rules
    // of `triggers`. Called once by the App, before the client is shared; the arguments
    // outlive the connection's use of them.
    virtual void plug(std::shared_ptr<const storage::DbHandle> mirror, softtrigger::SoftTriggerModule& triggers,
                      storage::SettingsStore& settings) = 0;
};

// Makes the App's connection from its settings.
using ConnectNx = std::function<std::unique_ptr<NxConnection>(storage::SettingsStore& settings)>;

// The real connection to the Nx server named by the settings.
std::unique_ptr<NxConnection> connectNxServer(storage::SettingsStore& settings);

}  // namespace rivo::host
