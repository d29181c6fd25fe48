// Writes the systemd unit that the Debian package installs: the same unit and restarts that
// "rivo --install" gives a service, for the package's folders and account.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/systemd_service_manager.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <executable> <working directory> <account> <systemd version> <output>\n",
                     argv[0]);
        return 2;
    }
    using namespace rivo::install;
    auto unit = systemdUnitText({"rivo", "Rivo Server", argv[1], argv[2], argv[3], true});
    if (!unit) {
        std::fprintf(stderr, "%s\n", unit.error().message().c_str());
        return 1;
    }
    const std::string text = *unit + "\n" + systemdRecoveryText(ServiceRecovery{}, std::atoi(argv[4]));
    std::FILE* out = std::fopen(argv[5], "w");
    if (!out || std::fputs(text.c_str(), out) < 0 || std::fclose(out) != 0) {
        std::perror(argv[5]);
        return 1;
    }
    return 0;
}
