#pragma once

#include <string>
#include <vector>

#include "nx/records.h"

// The records of timelapse configurations: which Nx cameras are photographed and on which local
// storage volume of the Nx server their pictures are kept.
namespace rivo::timelapse {

// One camera of a timelapse. Its folder name is fixed when the camera is first added, so a
// camera renamed in Nx keeps its pictures where they are.
struct TimelapseCamera {
    std::string CameraId;    // "cameraId"
    std::string FolderName;  // "folderName"
};

// One row of the form's camera picker.
struct TimelapseCameraOption {
    std::string CameraId;
    std::string Name;        // the Nx camera name
    std::string FolderName;  // the configured folder; empty when not selected
    bool Selected = false;
    std::string Status;  // the Nx camera status text
};

// One timelapse configuration. Its id is also the folder name of its snapshot tree.
struct Timelapse {
    std::string TimelapseId;
    std::string StorageId;
    // The volume's path when the configuration was saved or last healed; used only to find the
    // volume again when its id changed.
    std::string StoragePath;
    std::vector<TimelapseCamera> Cameras;  // capture order
    std::vector<TimelapseCameraOption> CameraOptions;  // the new and edit forms only; never stored
    std::string CreatedAt;  // local time, YYYY-MM-DD hh:mm:ss
    std::string UpdatedAt;
};

// One row of the form's storage picker.
struct StorageOption {
    std::string Id;
    std::string Path;
    std::string FreeLabel;  // empty when the volume cannot be measured
    bool Readable = false;   // free space could be measured
    bool IsCurrent = false;  // the timelapse's configured volume
};

// A stored storage reference found again among the local storages.
struct timelapseStorageResolveResult {
    nx::NxStorage Storage;
    bool Healed = false;  // found by path: the volume's id changed
};

}  // namespace rivo::timelapse
