/*
 * Answers which block device a path names, what a directory contains and which devices are stacked
 * on a block device. SameBlockDevice asks whatever GetDeviceNodes returns rather than the system
 * class directly, so it works with any implementation set through SetDeviceNodes.
 */
#include "pbba/platform/DeviceNodes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include <pbba/platform/SystemPaths.h>

#include "platform/Seam.h"

namespace pbba {
namespace {

class SystemDeviceNodes : public DeviceNodes {
 public:
  bool BlockDeviceNumber(const std::string& path, uint64_t* number) override {
    // A relative name ("tmpfs", "none" in a mount table) is no device node,
    // and must not be looked up in whatever the working directory is.
    if (path.empty() || path[0] != '/') return false;
    struct stat st;
    // stat follows symbolic links, so a link to a block node yields that node's own number. On
    // failure *number is left untouched.
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    *number = static_cast<uint64_t>(st.st_rdev);
    return true;
  }

  std::vector<std::string> ListDirectory(const std::string& dir) override {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (d == nullptr) return names;
    while (struct dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> Holders(uint64_t number) override {
    const dev_t dev = static_cast<dev_t>(number);
    // Device 8:1 is looked up as /sys/dev/block/8:1/holders.
    return ListDirectory(SystemPath("/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                                    std::to_string(minor(dev)) + "/holders"));
  }
};

using NodesSeam = detail::Seam<DeviceNodes, SystemDeviceNodes>;

}  // namespace

DeviceNodes* DefaultDeviceNodes() { return NodesSeam::Default(); }

DeviceNodes* GetDeviceNodes() { return NodesSeam::Get(); }

DeviceNodes* SetDeviceNodes(DeviceNodes* nodes) { return NodesSeam::Set(nodes); }

bool SameBlockDevice(const std::string& a, const std::string& b) {
  uint64_t na = 0, nb = 0;
  DeviceNodes* nodes = GetDeviceNodes();
  // Both lookups must succeed, otherwise two paths that are no devices would match on their
  // initial zeros.
  return nodes->BlockDeviceNumber(a, &na) && nodes->BlockDeviceNumber(b, &nb) && na == nb;
}

}  // namespace pbba
