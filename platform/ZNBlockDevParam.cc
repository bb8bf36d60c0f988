#include "pbba/platform/ZNBlockDevParam.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <blkid.h>

#include <pbba/platform/SystemPaths.h>

#include "platform/Posix.h"
#include "platform/Seam.h"

namespace pbba {
namespace {

// Opens attribute `name` below the device directory `dir` for reading.
// Sysfs holds only directories, links and regular files, so the attribute
// is opened straight away, non-blocking and never as a controlling
// terminal, with nothing looked up first: a disk's five attributes cost
// three calls each (open, read, close). Whatever else a name turns out to
// be fails or gives no value: a directory fails to read, and a text
// attribute is parsed, a binary one checked for its length.
detail::UniqueFd OpenAttribute(int dir, const char* name) {
  return detail::OpenAtFd(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Reads attribute `name` below the directory `dir` whole, or its first
// `enough` bytes when that is not 0. Sysfs hands out an attribute in one
// read, and its text values end in a line feed, so a read that ends in one
// is taken as the end; anything else is read to the end of the file.
// No more is read than an attribute holds (a binary VPD page: 4 + 65535
// bytes); a larger one is refused.
bool ReadAttribute(int dir, const char* name, std::string* content, size_t enough = 0) {
  detail::UniqueFd fd = OpenAttribute(dir, name);
  if (!fd.valid()) return false;
  constexpr size_t kChunk = 4096;
  constexpr size_t kMaxAttributeBytes = 4 + 65535;
  content->clear();
  bool tooBig = false;
  const int rc = detail::ReadChunks(fd.get(), kChunk, [&](const char* data, size_t size) {
    if (size > kMaxAttributeBytes - content->size()) return !(tooBig = true);
    content->append(data, size);
    if (size < kChunk && data[size - 1] == '\n') return false;
    return enough == 0 || content->size() < enough;
  });
  return rc == 0 && !tooBig;
}

bool ReadNumber(int dir, const char* name, unsigned long long* number) {
  std::string text;
  if (!ReadAttribute(dir, name, &text)) return false;
  const char* start = text.c_str();
  while (*start == ' ' || *start == '\t') ++start;
  if (*start < '0' || *start > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(start, &end, 10);
  if (errno != 0 || end == start) return false;
  *number = value;
  return true;
}

// The kernel name of a device: "/dev/sdb" and "sdb" both give "sdb".
std::string KernelName(const std::string& deviceName) {
  std::string name = deviceName;
  while (!name.empty() && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") name.clear();
  return name;
}

// "noop deadline [cfq]" gives "cfq"; a single unbracketed word is the
// active one too (some drivers list only that).
std::string ActiveScheduler(const std::string& text) {
  size_t open = text.find('[');
  if (open != std::string::npos) {
    size_t close = text.find(']', open);
    if (close != std::string::npos) return text.substr(open + 1, close - open - 1);
    return "";
  }
  size_t begin = text.find_first_not_of(" \t\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_first_of(" \t\n", begin);
  if (end != std::string::npos && text.find_first_not_of(" \t\n", end) != std::string::npos) {
    return "";
  }
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

class SysfsBlockDevProbe : public BlockDevProbe {
 public:
  BlockDevTraits ProbeTraits(const std::string& deviceName) override {
    BlockDevTraits traits;
    std::string name = KernelName(deviceName);
    if (name.empty()) return traits;
    // The attributes are opened relative to the device's directory: one
    // walk of the whole path per device instead of one per attribute.
    const std::string base = SystemPath("/sys/block/" + name);
    detail::UniqueFd dirFd = detail::OpenFd(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!dirFd.valid()) return traits;
    const int dir = dirFd.get();

    unsigned long long number = 0;
    if (ReadNumber(dir, "queue/discard_max_bytes", &number)) traits.trimSupported = number > 0;
    if (ReadNumber(dir, "queue/rotational", &number)) traits.ssd = number == 0;
    std::string text;
    if (ReadAttribute(dir, "queue/scheduler", &text)) traits.scheduler = ActiveScheduler(text);
    // Block Device Characteristics page: the rate is in bytes 4-5.
    if (ReadAttribute(dir, "device/vpd_pgb1", &text, 6) && text.size() >= 6) {
      traits.rotationRate =
          (static_cast<unsigned char>(text[4]) << 8) | static_cast<unsigned char>(text[5]);
    }
    if (ReadNumber(dir, "device/scsi_level", &number) && number <= 0xff) {
      // The kernel stores the INQUIRY VERSION plus one from SCSI-2 on
      // (and for a SCSI-1 device with CCS); 2 can only be such a SCSI-1.
      traits.scsiVersion = static_cast<uint32_t>(number >= 2 ? number - 1 : number);
    }
    return traits;
  }

  BlockDevContent ProbeContent(const std::string& devicePath) override {
    BlockDevContent content;
    // Opened as libblkid opens a device by its name, so that the areas it
    // reads can be asked for before it reads them.
    detail::UniqueFd fd = detail::OpenFd(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    blkid_probe probe = nullptr;
    if (fd.valid()) {
      errno = 0;
      probe = blkid_new_probe();
      if (probe != nullptr && blkid_probe_set_device(probe, fd.get(), 0, 0) != 0) {
        const int error = errno;
        blkid_free_probe(probe);
        probe = nullptr;
        errno = error;
      }
    }
    if (probe == nullptr) {
      content.error = std::string("cannot open: ") + detail::ErrnoText(errno != 0 ? errno : EIO);
      return content;
    }
    PrefetchLabelAreas(fd.get(), blkid_probe_get_size(probe));
    // Only the values the content is made of: TYPE, LABEL, UUID and USAGE of
    // a superblock, PTTYPE of a partition table (set without any flag).
    // Every superblock prober still runs, since two signatures that exclude
    // one another are what makes a device ambivalent.
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(
        probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
    blkid_probe_enable_partitions(probe, 1);
    blkid_probe_set_partitions_flags(probe, 0);
    errno = 0;
    int rc = blkid_do_safeprobe(probe);
    if (rc == -1) {
      content.error = std::string("cannot read: ") + detail::ErrnoText(errno != 0 ? errno : EIO);
    } else {
      content.readable = true;
      if (rc == -2) {
        content.ambivalent = true;
        content.error = "several conflicting signatures";
      } else if (rc == 0) {
        auto value = [probe](const char* name) {
          const char* data = nullptr;
          size_t length = 0;
          if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) {
            return std::string();
          }
          // The length counts the terminating NUL.
          return std::string(data, strnlen(data, length));
        };
        content.type = value("TYPE");
        content.label = value("LABEL");
        content.uuid = value("UUID");
        content.usage = value("USAGE");
        content.partitionTableType = value("PTTYPE");
        content.hasPartitionTable = !content.partitionTableType.empty();
      }
    }
    const blkid_loff_t size = blkid_probe_get_size(probe);
    if (size > 0) content.sizeBytes = static_cast<uint64_t>(size);
    blkid_free_probe(probe);
    return content;
  }

 private:
  // libblkid opens a device for random access (no read-ahead) and reads its
  // signatures one small piece at a time, each piece a round trip to the
  // disk: some 45 for a blank device, 38 of them within its first 512 KiB
  // and its last ones. It reads those two areas whole in any case (the ZFS
  // check reads the four 256 KiB labels there, the last two aligned to
  // 256 KiB). Asking for both at once before it starts makes two requests
  // of those 38; its reads then find them in the page cache, which holds
  // what the device holds, so the probe finds what it found before. A read
  // that fails here is read again, and fails, in libblkid.
  static void PrefetchLabelAreas(int fd, blkid_loff_t size) {
    constexpr blkid_loff_t kArea = 512 << 10;
    if (size <= 0) return;
    const blkid_loff_t head = std::min(size, kArea);
    ::posix_fadvise(fd, 0, head, POSIX_FADV_WILLNEED);
    const blkid_loff_t tail = std::max(head, size - size % (kArea / 2) - kArea);
    if (tail < size) ::posix_fadvise(fd, tail, size - tail, POSIX_FADV_WILLNEED);
  }
};

using ProbeSeam = detail::Seam<BlockDevProbe, SysfsBlockDevProbe>;

}  // namespace

std::string DescribeBlockDevContent(const BlockDevContent& content, ContentWording wording) {
  const bool user = wording == ContentWording::kUser;
  if (!content.readable) {
    if (!user) return "unreadable";
    return "cannot be read" + (content.error.empty() ? "" : " (" + content.error + ")");
  }
  if (content.ambivalent) {
    return user ? "signatures that contradict one another" : "conflicting signatures";
  }
  std::string text;
  if (user) {
    if (!content.type.empty()) {
      const bool fileSystem = content.usage == "filesystem" || content.usage.empty();
      text = content.type + (fileSystem ? " file system" : " signature");
      if (!content.label.empty()) text += " labelled \"" + content.label + "\"";
      if (!content.uuid.empty()) text += " (UUID " + content.uuid + ")";
    }
  } else {
    text = content.type;
    if (!content.label.empty()) text += " labelled " + content.label;
  }
  if (content.hasPartitionTable) {
    const char* joint = user ? (text.empty() ? "a " : "; a ") : (text.empty() ? "" : " and ");
    text += joint + content.partitionTableType + " partition table";
  }
  if (!text.empty()) return text;
  return user ? "nothing recognisable (blank)" : "no known signature";
}

BlockDevProbe* DefaultBlockDevProbe() { return ProbeSeam::Default(); }

BlockDevProbe* GetBlockDevProbe() { return ProbeSeam::Get(); }

BlockDevProbe* SetBlockDevProbe(BlockDevProbe* probe) { return ProbeSeam::Set(probe); }

}  // namespace pbba

ZNBlockDevParam::ZNBlockDevParam(const std::string& deviceName) {
  try {
    m_Traits = pbba::GetBlockDevProbe()->ProbeTraits(deviceName);
  } catch (...) {
    m_Traits = pbba::BlockDevTraits();
  }
}
