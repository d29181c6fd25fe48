#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "install/service_manager.h"

namespace rivo::install {

// A service manager in memory that records every call ("query rivo", "create rivo /opt/rivo/rivo").
// `states` are the answers of the next queries (the last one repeats); `failing` makes the named
// operation fail.
class FakeServiceManager final : public ServiceManager {
public:
    std::vector<std::string> calls;
    std::map<std::string, ServiceDefinition> services;
    std::map<std::string, ServiceRecovery> recoveries;
    std::deque<ServiceState> states{ServiceState::Stopped};
    std::map<std::string, std::string> failing;  // operation -> error text

    Status connect() override { return step("connect", ""); }
    Status open(std::string_view name) override {
        if (Status ok = step("open", name); !ok) return ok;
        if (!services.count(std::string(name))) return Error("The specified service does not exist as an installed service.");
        return okStatus();
    }
    Result<ServiceState> query(std::string_view name) override {
        if (Status ok = step("query", name); !ok) return ok.error();
        const ServiceState s = states.front();
        if (states.size() > 1) states.pop_front();
        return s;
    }
    Result<ServiceState> sendStop(std::string_view name) override {
        if (Status ok = step("stop", name); !ok) return ok.error();
        return query(name);
    }
    Result<std::string> executable(std::string_view name) override {
        if (Status ok = step("config", name); !ok) return ok.error();
        return services.count(std::string(name)) ? services[std::string(name)].executable : std::string();
    }
    Status remove(std::string_view name) override {
        if (Status ok = step("delete", name); !ok) return ok;
        services.erase(std::string(name));
        return okStatus();
    }
    Status create(const ServiceDefinition& d) override {
        if (Status ok = step("create", d.name + " " + d.executable); !ok) return ok;
        services[d.name] = d;
        return okStatus();
    }
    Status setRecovery(std::string_view name, const ServiceRecovery& r) override {
        if (Status ok = step("recovery", name); !ok) return ok;
        recoveries[std::string(name)] = r;
        return okStatus();
    }
    Status start(std::string_view name) override { return step("start", name); }

private:
    Status step(const std::string& op, std::string_view arg) {
        calls.push_back(arg.empty() ? op : op + " " + std::string(arg));
        if (auto it = failing.find(op); it != failing.end()) return Error(it->second);
        return okStatus();
    }
};

}  // namespace rivo::install
