#include "camera/device_props.h"

#include <cctype>
#include <cerrno>
#include <fstream>

namespace barkline::camera {

namespace fs = std::filesystem;

namespace {

std::string prop(const DeviceProperties& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

std::string read_attr(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  if (in) std::getline(in, word);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\n' || word.back() == '\r'))
    word.pop_back();
  return word;
}

// The device's folder in sysfs: sysfs.path when given, else its node's entry
// under `class_dir`. Empty when neither leads anywhere.
fs::path sysfs_dir(const DeviceProperties& props, const fs::path& class_dir) {
  std::error_code ec;
  if (auto dir = prop(props, "sysfs.path"); !dir.empty()) {
    fs::path canonical = fs::canonical(dir, ec);
    return ec ? fs::path(dir) : canonical;
  }
  const fs::path node = prop(props, "device.path");
  if (node.empty()) return {};
  fs::path dir = fs::canonical(class_dir / node.filename(), ec);
  return ec ? fs::path() : dir;
}

// "usb-<vendor>:<product>-<serial>-if<N>" for a USB camera with a serial
// number, which survives other ports and reboots; without one its place:
// "usb-<vendor>:<product>@<controller>-<ports>-if<N>". The interface (and
// the node's index within it) tells the functions of one camera apart.
std::string usb_uid(const fs::path& dir) {
  for (fs::path d = dir; !d.empty() && d != d.root_path(); d = d.parent_path()) {
    std::error_code ec;
    if (!fs::exists(d / "bInterfaceNumber", ec)) continue;
    const fs::path usb = d.parent_path();
    const std::string vendor = read_attr(usb / "idVendor"), product = read_attr(usb / "idProduct");
    if (vendor.empty() || product.empty()) return {};
    std::string function = "if" + read_attr(d / "bInterfaceNumber");
    if (auto index = read_attr(dir / "index"); !index.empty() && index != "0")
      function += "." + index;
    const std::string id = vendor + ":" + product;
    if (auto serial = read_attr(usb / "serial"); !serial.empty())
      return "usb-" + id + "-" + serial + "-" + function;
    // Ports from the interface's name ("1-1.4:1.0" gives "1.4"); the bus
    // number is left out, as it may change between boots.
    const std::string name = d.filename().string();
    const auto dash = name.find('-'), colon = name.find(':');
    const std::string ports =
        dash != std::string::npos && colon != std::string::npos && colon > dash
            ? name.substr(dash + 1, colon - dash - 1)
            : name;
    std::string controller;
    for (fs::path up = usb; !up.empty() && up != up.root_path(); up = up.parent_path()) {
      const std::string n = up.filename().string();
      if (n.rfind("usb", 0) == 0 && n.size() > 3 &&
          std::isdigit(static_cast<unsigned char>(n[3]))) {
        controller = up.parent_path().filename().string();
        break;
      }
    }
    return "usb-" + id + "@" + (controller.empty() ? "" : controller + "-") + ports + "-" +
           function;
  }
  return {};
}

}  // namespace

DeviceProperties normalised(DeviceProperties props) {
  // A PipeWire node that wraps a v4l2 device names its node and sysfs folder
  // in keys of its own.
  if (!props.count("device.path")) {
    if (auto node = prop(props, "api.v4l2.path"); !node.empty()) props["device.path"] = node;
  }
  if (!props.count("sysfs.path")) {
    if (auto dir = prop(props, "device.sysfs.path"); !dir.empty()) props["sysfs.path"] = dir;
  }
  return props;
}

std::string uid_from_properties(const DeviceProperties& raw, const fs::path& class_dir) {
  const DeviceProperties props = normalised(raw);
  if (auto dir = sysfs_dir(props, class_dir); !dir.empty()) {
    if (auto uid = usb_uid(dir); !uid.empty()) return uid;
  }
  if (auto serial = prop(props, "device.serial"); !serial.empty()) return serial;
  if (auto bus = prop(props, "device.bus_path"); !bus.empty()) return bus;
  if (auto sysfs = prop(props, "sysfs.path"); !sysfs.empty()) return sysfs;
  // A PipeWire node of a libcamera camera carries the camera's own id.
  if (auto path = prop(props, "object.path"); path.rfind("libcamera:", 0) == 0) return path;
  if (auto node = prop(props, "device.path"); !node.empty()) return node;
  if (auto name = prop(props, "node.name"); !name.empty()) return "pipewire:" + name;
  return {};
}

bool fixed_device(const DeviceProperties& raw, const fs::path& class_dir) {
  fs::path dir = sysfs_dir(normalised(raw), class_dir);
  if (dir.empty()) return false;
  for (; !dir.empty(); dir = dir.parent_path()) {
    std::ifstream in(dir / "removable");
    if (in) {
      std::string word;
      in >> word;
      return word == "fixed";
    }
    if (dir == dir.root_path()) break;
  }
  return false;
}

int access_status_for_errno(int err) {
  switch (err) {
    case 0:
      return 3;
    case EACCES:
      return 2;
    case EPERM:
      return 1;
    default:
      return -1;
  }
}

}  // namespace barkline::camera
