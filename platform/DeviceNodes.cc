/*
 * Answers questions about block devices from stat, statx and sysfs through a replaceable object.
 * Device numbers travel as 64-bit copies of dev_t, so the number found for a path can be handed on
 * to the sysfs lookups. While a RememberedDeviceNodes is installed it stands in front of the
 * previous object, keeps the path numbers already found and passes the other questions through.
 * SameBlockDevice asks whichever object is current.
 */
#include "pbba/platform/DeviceNodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>

#include <pbba/platform/SystemPaths.h>

#include "platform/Posix.h"
#include "platform/RememberedDeviceNodes.h"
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
    // stat follows symbolic links, so a link to a device node gives the number of its target. On
    // false, *number is left as it was.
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
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> Holders(uint64_t number) override {
    return ListDirectory(SysDir(number) + "/holders");
  }

  bool MountedDevice(const std::string& path, uint64_t* number) override {
    if (path.empty() || path[0] != '/') return false;
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), 0, 0, &stx) != 0) return false;
    // A clear attribute bit means "not a mount root" only if the mask says the bit is reported;
    // where it is not, the answer is false too.
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
      return false;
    }
    *number = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    return true;
  }

  uint64_t WholeDisk(uint64_t number) override {
    // A partition's sysfs directory sits inside its disk's, beside the
    // disk's own "dev" file ("8:0").
    const std::string dir = SysDir(number);
    struct stat st;
    if (stat((dir + "/partition").c_str(), &st) != 0) return number;
    // The kernel follows the sysfs link before it applies "..": for 8:1 this reads the "dev" file
    // of the disk that contains the partition, giving 8:0. Shortening the path as text would break
    // this.
    detail::UniqueFd fd = detail::OpenRegularFile((dir + "/../dev").c_str());
    std::string text;
    bool more = false;
    if (!fd.valid() || detail::ReadPrefix(fd.get(), 64, &text, &more) != 0) return number;
    unsigned maj = 0, min = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &maj, &min) != 2) return number;
    return static_cast<uint64_t>(makedev(maj, min));
  }

 private:
  static std::string SysDir(uint64_t number) {
    const dev_t dev = static_cast<dev_t>(number);
    return SystemPath("/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                      std::to_string(minor(dev)));
  }
};

using NodesSeam = detail::Seam<DeviceNodes, SystemDeviceNodes>;

}  // namespace

bool DeviceNodes::MountedDevice(const std::string&, uint64_t*) { return false; }

DeviceNodes* DefaultDeviceNodes() { return NodesSeam::Default(); }

DeviceNodes* GetDeviceNodes() { return NodesSeam::Get(); }

DeviceNodes* SetDeviceNodes(DeviceNodes* nodes) { return NodesSeam::Set(nodes); }

bool SameBlockDevice(const std::string& a, const std::string& b) {
  uint64_t na = 0, nb = 0;
  DeviceNodes* nodes = GetDeviceNodes();
  // Both paths must be block devices, so two missing paths do not count as the same.
  return nodes->BlockDeviceNumber(a, &na) && nodes->BlockDeviceNumber(b, &nb) && na == nb;
}

}  // namespace pbba

namespace pbba::detail {

// If a remembering object is already current, this one is not installed and only forwards to it,
// so the outer one must outlive it.
RememberedDeviceNodes::RememberedDeviceNodes()
    : m_pPrevious(GetDeviceNodes()),
      m_bInstalled(dynamic_cast<RememberedDeviceNodes*>(m_pPrevious) == nullptr) {
  if (m_bInstalled) SetDeviceNodes(this);
}

RememberedDeviceNodes::~RememberedDeviceNodes() {
  if (m_bInstalled) SetDeviceNodes(m_pPrevious == DefaultDeviceNodes() ? nullptr : m_pPrevious);
}

// Failures are not remembered, so a node that appears later is found; a number once found stays
// for the object's lifetime.
bool RememberedDeviceNodes::BlockDeviceNumber(const std::string& path, uint64_t* number) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Numbers.find(path);
    if (it != m_Numbers.end()) {
      *number = it->second;
      return true;
    }
  }
  uint64_t found = 0;
  // Asked without the lock, so a slow lookup holds up no other thread. Two threads may both ask
  // for one path; emplace then keeps the first entry.
  if (!m_pPrevious->BlockDeviceNumber(path, &found)) return false;
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Numbers.emplace(path, found);
  *number = found;
  return true;
}

std::vector<std::string> RememberedDeviceNodes::ListDirectory(const std::string& dir) {
  return m_pPrevious->ListDirectory(dir);
}

std::vector<std::string> RememberedDeviceNodes::Holders(uint64_t number) {
  return m_pPrevious->Holders(number);
}

uint64_t RememberedDeviceNodes::WholeDisk(uint64_t number) {
  return m_pPrevious->WholeDisk(number);
}

bool RememberedDeviceNodes::MountedDevice(const std::string& path, uint64_t* number) {
  return m_pPrevious->MountedDevice(path, number);
}

}  // namespace pbba::detail
