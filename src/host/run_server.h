#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/tasks.h"
#include "host/paths.h"

namespace rivo::host {

// Brings up storage, the application object and the background tasks, serves HTTP until
// the shutdown signal (SIGINT or SIGTERM, or a cancel through `onSignal`), then shuts down
// gracefully. Returns the exit status of a graceful end (0); start-up failures end the process
// with status 1. `onSignal` hears the application's shutdown signal once it exists, and
// nothing (a null pointer) before it goes away.
int runServer(const Paths& paths, const std::function<void(ShutdownSignal*)>& onSignal = {});

// One to five decimal digits and nothing else.
bool isValidPortSetting(std::string_view port);
// Whether a TCP listener on every interface can take the port right now.
bool isPortAvailable(const std::string& port);

// The whole program: static set-up, the entry decision, the command line and the command.
int runMain(int argc, char** argv);

}  // namespace rivo::host
