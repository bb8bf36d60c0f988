/*
 * Gives tests a disposable system to work on: it checks for the sandbox, runs host commands,
 * provides loop devices backed by image files and restores the machine's state afterwards. SetUp
 * asks SandboxRefusal before it changes anything and sets m_bActive only once that passes;
 * TearDown does nothing without that flag. Questions about mounts read /proc/self/mountinfo
 * afresh, because each unmount changes the answer. The fixture owns its loop devices through
 * m_loops, and destroying one unmounts it, detaches it and deletes its image.
 */
#include "e2e/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnProcess.h>

namespace pbba::e2e {

namespace fs = std::filesystem;

namespace {

const char* const kLayoutDirs[] = {"/DiskStorage", "/DDBStorage"};
// pbba's runtime records; the sandbox's /run is a tmpfs of its own.
const char kRunRecords[] = "/run/pbba";

// mountPoint and source are stored unescaped, so they compare directly with ordinary paths.
struct MountInfoLine {
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// Octal escapes of /proc/self/mountinfo and /proc/self/mounts.
std::string Unescape(const std::string& text) {
  // A backslash with three octal digits becomes one byte: in "a\040b" the digits give 0*64 + 4*8 +
  // 0 = 32, a space. Anything else is copied unchanged, including a backslash with fewer than
  // three characters after it.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        // Lands on the last digit; the loop's own increment then steps past it.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<MountInfoLine> ReadMountInfo() {
  std::vector<MountInfoLine> lines;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountPoint, options, field;
    fields >> id >> parent >> devno >> root >> mountPoint >> options;
    // The number of optional fields before the "-" varies from line to line, so type and source
    // can only be found by scanning to that separator.
    while (fields >> field && field != "-") {
    }
    MountInfoLine entry;
    entry.mountPoint = Unescape(mountPoint);
    fields >> entry.fsType >> entry.source;
    entry.source = Unescape(entry.source);
    lines.push_back(entry);
  }
  return lines;
}

bool Under(const std::string& path, const std::string& dir) {
  // The slash is part of the comparison, so "/DiskStorage/a" is under "/DiskStorage" but
  // "/DiskStorage2" is not.
  return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

void UnmountAll(const std::string& mountPoint) {
  // Mounts can be stacked on one point and each umount takes off only the top one, hence the fresh
  // check every round. The limit keeps a mount that will not go from looping forever, so the point
  // may still be mounted on return.
  for (int tries = 0; tries < 8 && IsMountPoint(mountPoint); ++tries) {
    // A busy mount is detached lazily: it leaves the tree at once, but its file system can hold
    // the device for a while longer. The probe in LoopDevice::Attach deals with that.
    if (RunHost({"umount", mountPoint}) != 0) RunHost({"umount", "-l", mountPoint});
  }
}

}  // namespace

// Returns the first reason to refuse, or an empty string when every check passes.
std::string SandboxRefusal() {
  const char* marker = getenv("PBBA_SANDBOX");
  if (marker == nullptr || std::string(marker) != "1") {
    return "not inside tests/e2e/sandbox-run (PBBA_SANDBOX is not 1)";
  }
  bool rootTmpfs = false, etcOverlay = false, varOverlay = false, runTmpfs = false;
  for (const MountInfoLine& line : ReadMountInfo()) {
    // Plain assignment lets a later line for the same mount point override an earlier one, so the
    // last one listed decides.
    if (line.mountPoint == "/") rootTmpfs = line.fsType == "tmpfs";
    if (line.mountPoint == "/run") runTmpfs = line.fsType == "tmpfs";
    if (line.mountPoint == "/etc") etcOverlay = line.fsType == "overlay";
    if (line.mountPoint == "/var") varOverlay = line.fsType == "overlay";
  }
  if (!rootTmpfs) return "the root directory is not the sandbox's tmpfs";
  if (!etcOverlay) return "/etc is not an overlay";
  if (!varOverlay) return "/var is not an overlay";
  if (!runTmpfs) return "/run is not the sandbox's tmpfs";
  if (getenv("PBBA_SANDBOX_WORK") == nullptr) return "PBBA_SANDBOX_WORK is not set";
  return "";
}

int RunHost(const std::vector<std::string>& argv, std::string* out, std::string* err,
            const std::string& standardInput) {
  std::string ignoredOut, ignoredErr;
  return DefaultCommandRunner()->Run(argv, standardInput, out ? out : &ignoredOut,
                                     err ? err : &ignoredErr);
}

std::vector<std::string> MountPointsOf(const std::string& device) {
  std::vector<std::string> points;
  for (const MountInfoLine& line : ReadMountInfo()) {
    // Compares the text exactly as mountinfo gives it; a symlink to the device does not match.
    if (line.source == device) points.push_back(line.mountPoint);
  }
  return points;
}

std::string MountOf(const std::string& device) {
  const std::vector<std::string> points = MountPointsOf(device);
  return points.empty() ? std::string() : points.front();
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string comes back.
std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool IsMountPoint(const std::string& path) {
  for (const MountInfoLine& line : ReadMountInfo()) {
    if (line.mountPoint == path) return true;
  }
  return false;
}

LoopDevice::~LoopDevice() { Detach(); }

namespace {

// A /dev made by hand (a container's, the fresh machine's) holds nodes for
// the first loop numbers only; when others hold those, the kernel hands out
// a number without a node and losetup fails with ENOENT. Makes the node of
// the number the kernel hands out next; false when it was there already or
// cannot be made.
bool MakeNextLoopNode() {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return false;
  const int number = ioctl(control, LOOP_CTL_GET_FREE);
  close(control);
  if (number < 0) return false;
  const std::string node = "/dev/loop" + std::to_string(number);
  struct stat st;
  // An existing node means the losetup failure had another cause, and false stops Attach from
  // retrying.
  if (stat(node.c_str(), &st) == 0) return false;
  // Major 7 is the kernel's loop driver and the loop number serves as the minor: number 12 becomes
  // /dev/loop12 with 7:12.
  return mknod(node.c_str(), S_IFBLK | 0660, makedev(7, static_cast<unsigned>(number))) == 0;
}

}  // namespace

// True means m_sDevice names an attached device that passed the probe. The error text may be set
// even then, left by an earlier try. After a failure the image can remain until Detach removes it.
bool LoopDevice::Attach(const std::string& dir, uint64_t mebibytes, std::string* error) {
  std::string pattern = dir + "/loop-XXXXXX.img";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The 4 is the length of ".img", which mkstemps must leave alone behind the X's it replaces.
  int fd = mkstemps(name.data(), 4);
  if (fd < 0) {
    *error = "cannot create an image in " + dir;
    return false;
  }
  m_sImage = name.data();
  // Shifting by 20 turns mebibytes into bytes: 64 becomes 67108864. The file is sparse and takes
  // up blocks only as they are written.
  bool sized = ftruncate(fd, static_cast<off_t>(mebibytes) << 20) == 0;
  close(fd);
  if (!sized) {
    *error = "cannot size " + m_sImage;
    return false;
  }
  // A loop number freed a moment ago can still be held by the file system
  // of a lazy unmount or of a mount namespace that is being torn down; the
  // kernel then refuses writes to it (mkfs fails with EPERM). Such a device
  // is kept attached until one that nothing holds is found, so the next
  // attach cannot hand out the same number again.
  std::vector<std::string> held;
  for (int tries = 0; tries < 8 && m_sDevice.empty(); ++tries) {
    std::string out, err;
    if (RunHost({"losetup", "-f", "--show", m_sImage}, &out, &err) != 0) {
      *error = "losetup failed: " + err;
      if (err.find("No such file or directory") != std::string::npos && MakeNextLoopNode()) {
        continue;
      }
      break;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // On a block device, O_EXCL without O_CREAT makes open fail while the kernel has the device in
    // use, for instance mounted.
    const int probe = open(out.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (probe >= 0) {
      close(probe);
      m_sDevice = out;
    } else {
      held.push_back(out);
      *error = out + " is still held: " + strerror(errno);
    }
  }
  for (const std::string& device : held) RunHost({"losetup", "-d", device});
  return !m_sDevice.empty();
}

void LoopDevice::Detach() {
  if (!m_sDevice.empty()) {
    // Mounts come off before losetup -d, since a mounted device is still in use. Clearing both
    // names afterwards makes a second call, such as the destructor's, do nothing.
    for (const std::string& point : MountPointsOf(m_sDevice)) UnmountAll(point);
    RunHost({"losetup", "-d", m_sDevice});
    m_sDevice.clear();
  }
  if (!m_sImage.empty()) {
    unlink(m_sImage.c_str());
    m_sImage.clear();
  }
}

bool LoopDevice::Empty() {
  if (m_sDevice.empty() || m_sImage.empty()) return false;
  for (const std::string& point : MountPointsOf(m_sDevice)) UnmountAll(point);
  // With the image cut to zero, losetup -c makes the kernel read the size again, so the device
  // stays attached but has no capacity. m_sDevice is kept so that Detach still works.
  return truncate(m_sImage.c_str(), 0) == 0 && RunHost({"losetup", "-c", m_sDevice}) == 0;
}

std::string SandboxTest::WorkDir() {
  const char* work = getenv("PBBA_SANDBOX_WORK");
  return work ? work : "";
}

void SandboxTest::SetUp() {
  std::string refusal = SandboxRefusal();
  // GTEST_SKIP returns from this function only, so a derived SetUp must check IsSkipped() before
  // going on.
  if (!refusal.empty()) GTEST_SKIP() << "refusing to run outside the sandbox: " << refusal;
  m_bActive = true;
  m_sSavedFstab = ReadFstab();
  std::ofstream(getenv("PBBA_REGISTRY"), std::ios::trunc).flush();
  SetRegistryPath(getenv("PBBA_REGISTRY"));
  for (const char* dir : kLayoutDirs) CleanLayoutDir(dir);
  // The runtime records of pbba (what activations left for a person) in
  // the sandbox's own /run: a loop device number of an earlier test is
  // reused by this one.
  std::error_code ec;
  fs::remove_all(kRunRecords, ec);
}

void SandboxTest::TearDown() {
  // GoogleTest calls TearDown after a skipped SetUp too; without this check the clean-up would run
  // on a machine outside the sandbox.
  if (!m_bActive) return;
  // Mounts first, so nothing below the layout directories is removed while
  // a device is mounted there.
  for (const MountInfoLine& line : ReadMountInfo()) {
    for (const char* dir : kLayoutDirs) {
      if (Under(line.mountPoint, dir) && line.mountPoint != dir) UnmountAll(line.mountPoint);
    }
  }
  m_loops.clear();
  // A mount over fstab has to go first, or the restored text would be written into the mounted
  // file.
  if (IsMountPoint("/etc/fstab")) UnmountAll("/etc/fstab");
  struct stat st;
  // lstat looks at a symlink itself, so the link is removed and WriteFstab creates a regular file
  // instead of writing through to its target.
  if (lstat("/etc/fstab", &st) == 0 && !S_ISREG(st.st_mode)) fs::remove_all("/etc/fstab");
  WriteFstab(m_sSavedFstab);
  if (lstat("/etc/mtab", &st) != 0 || !S_ISLNK(st.st_mode)) {
    fs::remove_all("/etc/mtab");
    symlink("/proc/self/mounts", "/etc/mtab");
  }
  for (const char* dir : kLayoutDirs) CleanLayoutDir(dir);
  std::error_code removed;
  fs::remove_all(kRunRecords, removed);
  // A derived fixture must unmount its own mounts in these directories before calling this
  // TearDown, or the removal would descend into them.
  for (const std::string& dir : m_tempDirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  m_tempDirs.clear();
}

void SandboxTest::CleanLayoutDir(const std::string& dir) {
  for (const MountInfoLine& line : ReadMountInfo()) {
    if (Under(line.mountPoint, dir)) return;  // never remove what a mount holds
  }
  std::error_code ec;
  // symlink_status does not follow links: a symlink to a directory is replaced by a real
  // directory, and its target is not emptied.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    mkdir(dir.c_str(), 0755);
    return;
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  chmod(dir.c_str(), 0755);
}

std::string SandboxTest::NewTempDir(const std::string& prefix) {
  std::string pattern = WorkDir() + "/" + prefix + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    // The failure is not fatal, so the caller goes on with an empty string.
    ADD_FAILURE() << "mkdtemp " << pattern;
    return "";
  }
  m_tempDirs.push_back(name.data());
  return name.data();
}

std::string SandboxTest::NewLoopDevice(uint64_t mebibytes) {
  auto loop = std::make_unique<LoopDevice>();
  std::string error;
  std::string images = WorkDir() + "/images";
  mkdir(images.c_str(), 0755);
  // On failure the unique_ptr destroys the LoopDevice, which deletes any image already made.
  if (!loop->Attach(images, mebibytes, &error)) {
    ADD_FAILURE() << "no loop device: " << error;
    return "";
  }
  std::string device = loop->device();
  m_loops.push_back(std::move(loop));
  return device;
}

bool SandboxTest::PullLoopDevice(const std::string& device) {
  for (auto& loop : m_loops) {
    if (loop->device() == device) return loop->Empty();
  }
  return false;
}

bool SandboxTest::MakeExt4(const std::string& device) {
  bool ours = false;
  for (const auto& loop : m_loops) ours = ours || loop->device() == device;
  // mkfs.ext4 -F does not ask before overwriting, so only devices in m_loops get through, and
  // never an empty name.
  if (!ours || device.empty()) {
    ADD_FAILURE() << "refusing to format " << device << ": not a loop device of this test";
    return false;
  }
  std::string out, err;
  if (RunHost({"mkfs.ext4", "-q", "-F", device}, &out, &err) != 0) {
    ADD_FAILURE() << "mkfs.ext4 " << device << ": " << err;
    return false;
  }
  return true;
}

void SandboxTest::WriteRegistry(const std::map<std::string, std::string>& values) {
  // Truncating replaces the whole registry: keys from an earlier call are gone unless they are
  // passed again.
  std::ofstream out(getenv("PBBA_REGISTRY"), std::ios::trunc);
  out << "[Ferrand]\n";
  for (const auto& [key, value] : values) out << key << "=" << value << "\n";
}

std::string SandboxTest::ReadFstab() {
  // A missing fstab reads as an empty string, and TearDown then leaves an empty file in its place.
  std::ifstream in("/etc/fstab", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SandboxTest::WriteFstab(const std::string& content) {
  std::ofstream out("/etc/fstab", std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace pbba::e2e
