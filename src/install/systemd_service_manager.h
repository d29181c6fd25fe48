#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "install/service_manager.h"

// The service manager of Linux: systemd. A service is a unit file of the administrator's
// ("/etc/systemd/system/<name>.service"), its restarts a drop-in beside it; systemctl is run
// without a shell.
namespace rivo::install {

// The unit of a service: started after the network is up, in the install folder, as the
// definition's account (for none, the owner of the install folder), stopped with SIGTERM and
// time for a graceful shutdown, enabled for the multi-user target.
[[nodiscard]] Result<std::string> systemdUnitText(const ServiceDefinition& definition);

// The restarts of a service as unit settings: restart on failure after the first delay; where
// systemd can lengthen the delay step by step (version 254 on), the later delays too.
std::string systemdRecoveryText(const ServiceRecovery& recovery, int systemdVersion);

// A path as a unit file's command line writes it: in double quotes, with "\", quotes, "%" and
// "$" escaped; and read back.
std::string systemdQuotePath(std::string_view path);
std::string systemdUnquotePath(std::string_view text);

class SystemdServiceManager final : public ServiceManager {
public:
    // Runs systemctl with the arguments; the default runs the real one.
    using Systemctl = std::function<Result<ProcessResult>(const std::vector<std::string>& args)>;

    explicit SystemdServiceManager(std::filesystem::path unitDir = "/etc/systemd/system",
                                   std::filesystem::path runtimeDir = "/run/systemd/system",
                                   Systemctl systemctl = {});

    Status connect() override;
    Status open(std::string_view name) override;
    Result<ServiceState> query(std::string_view name) override;
    Result<ServiceState> sendStop(std::string_view name) override;
    Result<std::string> executable(std::string_view name) override;
    Status remove(std::string_view name) override;
    Status create(const ServiceDefinition& definition) override;
    Status setRecovery(std::string_view name, const ServiceRecovery& recovery) override;
    Status start(std::string_view name) override;

private:
    std::filesystem::path unitPath(std::string_view name) const;
    Status run(const std::vector<std::string>& args);
    int version();

    std::filesystem::path unitDir_;
    std::filesystem::path runtimeDir_;
    Systemctl systemctl_;
    int version_ = -1;
};

}  // namespace rivo::install
