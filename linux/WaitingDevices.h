// The devices an activation left for a person, kept for pbba status.
//
// An activation (the boot sweep or one device event) leaves some devices as
// it found them: refused, copies, or one of several carrying one stamp.
// While it holds the activation lock it writes them to one small runtime
// record (JSON, replaced whole), each with its names, device number, outcome,
// why and since when. Each run replaces the entries of the devices it looked
// at; entries of devices it did not look at stay. The record lives on /run:
// a reboot clears it and the boot sweep writes it again.
#ifndef PBBA_LINUX_WAITINGDEVICES_H_
#define PBBA_LINUX_WAITINGDEVICES_H_

#include <cstdint>
#include <string>
#include <vector>

#include <pbba/linux/Activation.h>
#include <pbba/linux/Status.h>

namespace pbba::detail {

// Where the record is when no path is given.
extern const char kDefaultWaitingRecord[];

// One entry of the record.
struct WaitingEntry {
  WaitingDevice device;
  uint64_t number = 0;  // the device number when it was left
};

// A device a run looked at; skipped: why the run found it not its own to
// report ("" when the run reported it).
struct LookedAt {
  std::string device;
  std::string skipped;
};

// The path itself, or the default for "".
std::string WaitingRecordPath(const std::string& path);

// The entries of the record at path; none when there is no record or it
// cannot be read or parsed.
std::vector<WaitingEntry> ReadWaitingDevices(const std::string& path);

// The record after a run, from the one before it: an entry for each device
// of `reported` that was refused or is a copy and is a block device now,
// keeping its `since` when it was left for the same reason before; a
// device looked at but skipped keeps its old entry only when it was
// skipped for the reason the entry gives (an event refused it for that,
// and it is still so); every other entry of a device looked at goes, and
// the entries of devices not looked at stay. now: the time of the run
// (UTC, "2027-01-03T20:31:51Z").
std::vector<WaitingEntry> NextWaitingDevices(const std::vector<WaitingEntry>& before,
                                             const std::vector<LookedAt>& looked,
                                             const std::vector<ActivatedDevice>& reported,
                                             const std::string& now);

// Replaces the record at path with entries (its directory made when
// missing; nothing written when there is neither a record nor an entry).
// 0 or the errno.
int WriteWaitingDevices(const std::string& path, const std::vector<WaitingEntry>& entries);

// NextWaitingDevices of the record at path, written back. 0 or the errno;
// never throws (an activation goes on without its record).
int RecordWaitingDevices(const std::string& path, const std::vector<LookedAt>& looked,
                         const std::vector<ActivatedDevice>& reported);

}  // namespace pbba::detail

#endif  // PBBA_LINUX_WAITINGDEVICES_H_
