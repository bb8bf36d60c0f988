/*
 * Keeps the record of devices that an activation left for a person, as a JSON file.
 * RecordWaitingDevices runs the whole cycle: it reads the old entries, merges them with what the
 * run looked at and reported, and writes the result back. Devices are matched mainly by device
 * number, since a node name can pass to another disk. A record that is missing or malformed reads
 * as empty, so the next run starts afresh.
 */
#include "linux/WaitingDevices.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include <pbba/linux/DeviceNaming.h>
#include <pbba/platform/DeviceNodes.h>

#include "platform/Posix.h"
#include "platform/ReplaceFile.h"

namespace pbba::detail {

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be local to this source.
const char kDefaultWaitingRecord[] = "/run/pbba/waiting.json";

namespace {

using nlohmann::json;

// A record larger than this is no record of ours.
constexpr std::streamsize kMaxRecordBytes = 4 << 20;

// number holds a usable value only when this returns true; an empty name is turned away before the
// lookup.
bool NumberOf(const std::string& device, uint64_t* number) {
  return !device.empty() && GetDeviceNodes()->BlockDeviceNumber(device, number);
}

// The names a person finds a device by: its node and its persistent name.
std::vector<std::string> NamesOf(const ActivatedDevice& d) {
  if (!d.names.empty()) return d.names;
  std::vector<std::string> names{d.device};
  // The persistent name is added only when it differs from the node, so a device without one is
  // listed once.
  const std::string stable = ChooseDeviceName(d.device, DeviceNaming::kStable).name;
  if (stable != d.device) names.push_back(stable);
  return names;
}

}  // namespace

std::string WaitingRecordPath(const std::string& path) {
  return path.empty() ? kDefaultWaitingRecord : path;
}

std::vector<WaitingEntry> ReadWaitingDevices(const std::string& path) {
  std::vector<WaitingEntry> out;
  std::ifstream in(WaitingRecordPath(path), std::ios::binary);
  if (!in) return out;
  std::string text;
  // One byte more than the limit is asked for, so an oversized file shows itself: 4194304 bytes
  // are accepted, and a 4194305th byte makes the record read as empty.
  text.resize(static_cast<size_t>(kMaxRecordBytes) + 1);
  in.read(&text[0], kMaxRecordBytes + 1);
  if (in.gcount() > kMaxRecordBytes) return out;
  // A file shorter than the buffer leaves the stream in a failed state, so the length comes from
  // gcount and the stream is not tested again.
  text.resize(static_cast<size_t>(in.gcount()));
  // With exceptions off, a parse error gives a discarded value, which is not an object and so ends
  // in the empty result below.
  const json record = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object() || !record.contains("devices") || !record["devices"].is_array()) {
    return out;
  }
  for (const json& e : record["devices"]) {
    if (!e.is_object()) continue;
    WaitingEntry w;
    // A field that is missing or is no string becomes "", so one odd field does not cost the whole
    // entry. Only the number and the device name are required.
    auto text = [&e](const char* key) {
      return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
    };
    w.device.device = text("device");
    w.device.outcome = text("outcome");
    w.device.why = text("why");
    w.device.since = text("since");
    if (e.contains("names") && e["names"].is_array()) {
      for (const json& n : e["names"]) {
        if (n.is_string()) w.device.names.push_back(n.get<std::string>());
      }
    }
    if (!e.contains("number") || !e["number"].is_number_unsigned()) continue;
    w.number = e["number"].get<uint64_t>();
    if (w.device.device.empty()) continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<WaitingEntry> NextWaitingDevices(const std::vector<WaitingEntry>& before,
                                             const std::vector<LookedAt>& looked,
                                             const std::vector<ActivatedDevice>& reported,
                                             const std::string& now) {
  // A device is known by its number; one that is gone now by its path.
  std::set<uint64_t> lookedNumbers;
  std::set<std::string> lookedPaths;
  std::map<uint64_t, std::string> skipped;
  for (const LookedAt& l : looked) {
    lookedPaths.insert(l.device);
    uint64_t n = 0;
    if (!NumberOf(l.device, &n)) continue;
    lookedNumbers.insert(n);
    // Only devices that still have a number can be in skipped, because the old entries are looked
    // up by number.
    if (!l.skipped.empty()) skipped[n] = l.skipped;
  }
  auto earlier = [&before](uint64_t number) -> const WaitingEntry* {
    for (const WaitingEntry& e : before) {
      if (e.number == number) return &e;
    }
    return nullptr;
  };

  std::vector<WaitingEntry> next;
  std::set<uint64_t> taken;
  for (const WaitingEntry& e : before) {
    // Either match removes the old entry at this point. The two loops below may put the device
    // back, with a new entry or with its old one.
    if (lookedNumbers.count(e.number) != 0 || lookedPaths.count(e.device.device) != 0) continue;
    // taken is shared by all three loops and holds the next record to one entry per device number.
    if (taken.insert(e.number).second) next.push_back(e);
  }
  for (const ActivatedDevice& d : reported) {
    if (d.outcome != ActivationOutcome::kRefused && d.outcome != ActivationOutcome::kCopy) {
      continue;
    }
    uint64_t n = 0;
    // A device without a number now gets no entry, and one reported twice keeps its first.
    if (!NumberOf(d.device, &n) || !taken.insert(n).second) continue;
    WaitingEntry e;
    e.number = n;
    e.device.device = d.device;
    e.device.names = NamesOf(d);
    e.device.outcome = ActivationOutcomeName(d.outcome);
    e.device.why = d.reason;
    const WaitingEntry* was = earlier(n);
    // A device refused for the same reason keeps its first time across runs; a changed reason
    // starts again at now.
    e.device.since = was != nullptr && was->device.why == d.reason ? was->device.since : now;
    next.push_back(std::move(e));
  }
  for (const auto& [n, why] : skipped) {
    const WaitingEntry* was = earlier(n);
    // The insert stands last in the condition, so a number is taken only when its entry is really
    // kept. Reported devices came first and win over skipped ones.
    if (was == nullptr || was->device.why != why || !taken.insert(n).second) continue;
    next.push_back(*was);
  }
  return next;
}

int WriteWaitingDevices(const std::string& path, const std::vector<WaitingEntry>& entries) {
  const std::string file = WaitingRecordPath(path);
  struct stat st;
  // Only ENOENT counts as no record. An existing record is still rewritten with an empty list,
  // which clears the entries of devices no longer waiting.
  if (entries.empty() && lstat(file.c_str(), &st) != 0 && errno == ENOENT) return 0;
  json devices = json::array();
  for (const WaitingEntry& e : entries) {
    devices.push_back({{"device", e.device.device},
                       {"names", e.device.names},
                       {"number", e.number},
                       {"outcome", e.device.outcome},
                       {"why", e.device.why},
                       {"since", e.device.since}});
  }
  const json record = {{"version", 1}, {"devices", devices}};
  const size_t slash = file.rfind('/');
  // A bare file name, or a file directly under "/", has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (const int error = MakeDirectories(file.substr(0, slash), 0755); error != 0) return error;
  }
  FileReplacement how;
  how.newFileMode = 0644;  // pbba status reads it without root
  // A name or reason read from a device need not be UTF-8.
  return ReplaceFile(file, record.dump(1, ' ', false, json::error_handler_t::replace) + "\n", how);
}

// Reading, merging and writing are separate steps without a lock here, so they rely on the
// activation lock held by the run.
int RecordWaitingDevices(const std::string& path, const std::vector<LookedAt>& looked,
                         const std::vector<ActivatedDevice>& reported) {
  try {
    return WriteWaitingDevices(
        path, NextWaitingDevices(ReadWaitingDevices(path), looked, reported, UtcNow()));
  } catch (const std::exception&) {
    return ENOMEM;  // what json or a string can throw here: out of memory
  }
}

}  // namespace pbba::detail
