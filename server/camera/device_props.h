#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace barkline {

using DeviceProperties = std::map<std::string, std::string>;

// A stable identifier for a video device from its properties, most stable
// first: the serial, the /dev/v4l/by-id link to its node, its bus path, its
// sysfs path, and only then the node (/dev/videoN changes across plugs).
// Empty when none is there.
std::string uid_from_properties(const DeviceProperties& props,
                                const std::filesystem::path& by_id_dir = "/dev/v4l/by-id");

// True when the nearest "removable" attribute at or above the device's sysfs
// folder reads "fixed" (a built-in camera). Uses sysfs.path, else the node's
// entry under `class_dir`.
bool fixed_device(const DeviceProperties& props,
                  const std::filesystem::path& class_dir = "/sys/class/video4linux");

// The access status of a device node whose open failed with `err` (0: it
// opened): 3 authorized, 2 denied (EACCES), 1 restricted (EPERM), -1 unknown.
int access_status_for_errno(int err);

}  // namespace barkline
