#include "camera/device_props.h"

#include <cerrno>
#include <fstream>

namespace barkline {

namespace fs = std::filesystem;

namespace {

std::string prop(const DeviceProperties& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

std::string by_id_link(const fs::path& node, const fs::path& by_id_dir) {
  std::error_code ec;
  const fs::path target = fs::canonical(node, ec);
  if (ec) return {};
  for (fs::directory_iterator it(by_id_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (fs::canonical(it->path(), ec2) == target && !ec2) return it->path().string();
  }
  return {};
}

}  // namespace

std::string uid_from_properties(const DeviceProperties& props, const fs::path& by_id_dir) {
  if (auto serial = prop(props, "device.serial"); !serial.empty()) return serial;
  const std::string node = prop(props, "device.path");
  if (!node.empty()) {
    if (auto link = by_id_link(node, by_id_dir); !link.empty()) return link;
  }
  if (auto bus = prop(props, "device.bus_path"); !bus.empty()) return bus;
  if (auto sysfs = prop(props, "sysfs.path"); !sysfs.empty()) return sysfs;
  return node;
}

bool fixed_device(const DeviceProperties& props, const fs::path& class_dir) {
  std::error_code ec;
  fs::path dir = prop(props, "sysfs.path");
  if (dir.empty()) {
    const fs::path node = prop(props, "device.path");
    if (node.empty()) return false;
    dir = fs::canonical(class_dir / node.filename(), ec);
    if (ec) return false;
  }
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

}  // namespace barkline
