/*
 * Answers where a block device is mounted from parsed mount tables, which the workers of one run
 * can share. RunMounts publishes itself through one atomic pointer, and RunTimeMounts goes through
 * it or parses the table anew. A successful mount or unmount replaces the shared table with an
 * edited copy, so tables already handed out stay as they were. The read count taken before the
 * change decides whether that edit can be trusted.
 */
#include "linux/OperationMemo.h"

#include <atomic>
#include <iterator>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>

namespace pbba::detail {

MountTable::MountTable(const std::string& path) {
  ZnMntParser parser(path);
  parser.ParseMountPointInfo(m_entries);
}

MountTable::MountTable(const MountTable& before, const ZnMntInfo& entry)
    : m_entries(before.m_entries) {
  m_entries.push_back(entry);
}

MountTable::MountTable(const MountTable& before, const std::string& mountPoint)
    : m_entries(before.m_entries) {
  // Searched from the back, since a later mount at the same point covers the earlier one, which
  // must stay listed.
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
    if (it->GetMountPoint() == mountPoint) {
      // A reverse iterator's base() is one element further on: with A, B, C and it at B, it.base()
      // is C and std::next(it).base() is B.
      m_entries.erase(std::next(it).base());
      break;
    }
  }
}

const ZnMntInfo* MountTable::FindDevice(const std::string& blkDev) const {
  // The mount table names a device the way it was mounted (/dev/sdc), which
  // need not be the name asked for (/dev/disk/by-id/wwn-..., /dev/mapper/x
  // listed as /dev/dm-0). An entry of the very name wins; otherwise the
  // first entry of the same block device.
  for (const ZnMntInfo& entry : m_entries) {
    if (entry.GetBackingDevice() == blkDev) return &entry;
  }
  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t wanted = 0;
  if (!nodes->BlockDeviceNumber(blkDev, &wanted)) return nullptr;
  // Held while filling and while comparing, so no thread sees a half-filled list.
  std::lock_guard<std::mutex> lock(m_NumbersMutex);
  if (m_numbers.empty()) {
    m_numbers.reserve(m_entries.size());
    for (const ZnMntInfo& entry : m_entries) {
      uint64_t number = 0;
      const bool known = nodes->BlockDeviceNumber(entry.GetBackingDevice(), &number);
      m_numbers.emplace_back(known, number);
    }
  }
  auto number = m_numbers.begin();
  for (const ZnMntInfo& entry : m_entries) {
    const bool same = number->first && number->second == wanted;
    ++number;
    if (same) return &entry;
  }
  return nullptr;
}

namespace {
std::atomic<RunMounts*> g_runMounts{nullptr};
}  // namespace

RunMounts::RunMounts() {
  RunMounts* none = nullptr;
  // Only the first instance swaps itself in; a nested one stays uninstalled, so its destructor
  // leaves the outer one in place.
  m_bInstalled = g_runMounts.compare_exchange_strong(none, this);
}

RunMounts::~RunMounts() {
  if (m_bInstalled) g_runMounts.store(nullptr);
}

RunMounts* RunMounts::Current() { return g_runMounts.load(); }

std::shared_ptr<const MountTable> RunMounts::Table() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_pTable) {
    m_pTable = std::make_shared<MountTable>(sRunTimeMountPath);
    ++m_iReads;
  }
  return m_pTable;
}

uint64_t RunMounts::Reads() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_iReads;
}

void RunMounts::Mounted(const std::string& device, const std::string& mountPoint,
                        const std::string& fileSystem, const std::string& options,
                        uint64_t readsBefore) {
  ZnMntInfo entry;
  entry.SetBackingDevice(device);
  entry.SetMountPoint(mountPoint);
  entry.SetFileSystemType(fileSystem);
  entry.SetMountOptions(options);
  std::lock_guard<std::mutex> lock(m_Mutex);
  // A table nobody read yet will show the mount when it is read.
  if (!m_pTable) return;
  if (m_iReads != readsBefore) {
    m_pTable.reset();
  } else {
    m_pTable = std::make_shared<MountTable>(*m_pTable, entry);
  }
}

void RunMounts::Unmounted(const std::string& mountPoint, uint64_t readsBefore) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_pTable) return;
  // With readsBefore 1 and 2 reads now, the table may already lack this mount, and removing again
  // could drop the one beneath it.
  if (m_iReads != readsBefore) {
    m_pTable.reset();
  } else {
    m_pTable = std::make_shared<MountTable>(*m_pTable, mountPoint);
  }
}

void RunMounts::Forget() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The read count stays, so a change still under way notices a later re-read.
  m_pTable.reset();
}

// Entries found by FindDevice live inside the table, so the caller must hold the returned pointer
// while using them.
std::shared_ptr<const MountTable> RunTimeMounts() {
  if (RunMounts* run = RunMounts::Current()) return run->Table();
  return std::make_shared<MountTable>(sRunTimeMountPath);
}

}  // namespace pbba::detail
