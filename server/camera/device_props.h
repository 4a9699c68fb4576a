#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace barkline::camera {

using DeviceProperties = std::map<std::string, std::string>;

// The properties with a PipeWire node's names for the v4l2 node and its
// sysfs folder copied to the keys v4l2 devices use.
DeviceProperties normalised(DeviceProperties props);

// A stable identifier for one function of a video device, the same across
// reboots and re-plugs. A USB camera (found through sysfs) gives its vendor,
// product, serial number (else its port) and interface; otherwise the
// serial, the bus path, the sysfs path, a libcamera id, and only then the
// node (/dev/videoN changes across plugs). Empty when none is there.
std::string uid_from_properties(const DeviceProperties& props,
                                const std::filesystem::path& class_dir = "/sys/class/video4linux");

// True when the nearest "removable" attribute at or above the device's sysfs
// folder reads "fixed" (a built-in camera). Uses sysfs.path, else the node's
// entry under `class_dir`.
bool fixed_device(const DeviceProperties& props,
                  const std::filesystem::path& class_dir = "/sys/class/video4linux");

// The access status of a device node whose open failed with `err` (0: it
// opened): 3 authorized, 2 denied (EACCES), 1 restricted (EPERM), -1 unknown.
int access_status_for_errno(int err);

}  // namespace barkline::camera
