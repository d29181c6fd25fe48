#pragma once

#include <string>
#include <vector>

#include "nx/records.h"
#include "storage/system_status.h"

namespace rivo::web {

// The data of every page; each page uses the fields it needs, the others stay empty.
struct HtmlOut {
    std::string Content;  // page mode, an id being edited, or the Nx address on the login page
    std::string Nav;
    storage::systemStatus Status;
    std::vector<nx::camerasJson> Cameras;
    std::string Request;  // an option of the request, such as "showThumbnails"
    std::vector<nx::ServersJson> Servers;
    bool IsAuthUser = false;
    std::string ErrorMessage;
    std::string SuccessMessage;
};

}  // namespace rivo::web
