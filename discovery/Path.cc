// Multipath volume record: "multipath -l" parsing, the seven key files and
// the member links of its snapshot directory.
#include "pbba/discovery/Path.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <pbba/foundation/MurmurHash3.h>
#include <pbba/platform/ZnProcess.h>

#include "discovery/DiscoveryDetail.h"

namespace pbba::detail {

// Builds a multipath volume record from the output of "multipath -l" or from a snapshot directory.
// ParseMultipathLine turns one output line into a MultipathLine without touching the record, and
// Path::ParseLine stores the result. Each path line becomes a member Disk made from its
// DiskInfoMap entry, so the disks must be enumerated before any line is parsed. DumpParams writes
// the volume's keys and links to its members' directories, and ExtractParams reads both back. The
// remaining queries walk the member list.
std::vector<std::string> ScanWords(const char* text, size_t maxWords) {
  std::vector<std::string> words;
  if (text == nullptr) return words;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  const char* p = text;
  // Stops at maxWords and ignores the rest of the text, so a result of exactly maxWords means "at
  // least that many".
  while (words.size() < maxWords) {
    while (*p != '\0' && blank(*p)) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !blank(*p)) ++p;
    words.emplace_back(start, p);
  }
  return words;
}

namespace {

// strtok-style fields of text: runs between delimiters, empty runs dropped.
std::vector<std::string> Tokens(const std::string& text, char delimiter, size_t maxTokens) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  // "size=20G" split at '=' gives "size" and "20G". Repeated delimiters count as one, and with a
  // limit of 2 "a=b=c" gives "a" and "b" and drops "c".
  while (tokens.size() < maxTokens) {
    while (pos < text.size() && text[pos] == delimiter) ++pos;
    if (pos >= text.size()) break;
    size_t end = text.find(delimiter, pos);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(pos, end - pos));
    // Leaves pos on the delimiter, which the next round skips.
    pos = end;
  }
  return tokens;
}

// "NETAPP,INF-01-00" gives the vendor NETAPP and the product INF-01-00. Without a comma the whole
// word is the vendor and the product stays empty.
void TakeModel(const std::string& word, MultipathLine* out) {
  std::vector<std::string> model = Tokens(word, ',', 2);
  out->vendorId = model.size() > 0 ? model[0] : std::string();
  out->productId = model.size() > 1 ? model[1] : std::string();
  RemoveNewLine(out->vendorId);
  RemoveNewLine(out->productId);
}

// The header line's words: the map's name first, the dm name at dmIndex and
// the vendor,product pair after it.
void TakeHeader(const std::vector<std::string>& words, const std::string& pathName, size_t dmIndex,
                MultipathLine* out) {
  // Checked before anything is stored, so output about another map leaves the names and the model
  // empty.
  if (words[0] != pathName) {
    out->kind = MultipathLine::kHeaderMismatch;
    return;
  }
  out->kind = MultipathLine::kHeader;
  out->dmName = words[dmIndex];
  RemoveNewLine(out->dmName);
  // Needs a word after dmIndex. Both callers ensure it by their word count: 4 words with index 2,
  // and 3 words with index 1.
  TakeModel(words[dmIndex + 1], out);
}

}  // namespace

// Keeps no state between lines, so the caller must number them from 0 for each run of the command.
// Only the header depends on the platform; size and path lines are read the same way on all of
// them.
MultipathLine ParseMultipathLine(int lineNumber, const char* line, uint32_t platform,
                                 const std::string& pathName) {
  MultipathLine out;
  if (line == nullptr) return out;
  if (lineNumber == 0) {
    // mpatha (3600a0980...) dm-3 NETAPP,INF-01-00
    if (platform == PLATFORM_RHEL67) {
      std::vector<std::string> words = ScanWords(line, 4);
      // A short header is passed over silently here, whereas the SLES branch reports a parse
      // error.
      if (words.size() < 4) return out;
      TakeHeader(words, pathName, 2, &out);
    } else if (platform == PLATFORM_SLES12SP1) {
      // mpatha dm-3 NETAPP,INF-01-00 (no identifier in parentheses)
      std::vector<std::string> words = ScanWords(line, 3);
      if (words.size() < 3) {
        out.kind = MultipathLine::kParseError;
        return out;
      }
      TakeHeader(words, pathName, 1, &out);
    }
    // On any other platform the header is skipped: dm name, vendor and product stay empty, while
    // the size and the paths are still read from the later lines.
    return out;
  }
  if (lineNumber == 1) {
    // size=20G features='1 queue_if_no_path' hwhandler='0' wp=rw
    std::vector<std::string> words = ScanWords(line, 1);
    if (words.empty()) {
      out.kind = MultipathLine::kParseError;
      return out;
    }
    // Only the first word is split, so the '=' signs in the features and hwhandler fields do not
    // matter.
    std::vector<std::string> parts = Tokens(words[0], '=', 2);
    if (parts.empty() || parts[0] != "size") {
      out.kind = MultipathLine::kParseError;
      return out;
    }
    out.kind = MultipathLine::kSize;
    // A bare "size=" is accepted and gives an empty size.
    out.size = parts.size() > 1 ? parts[1] : std::string();
    RemoveNewLine(out.size);
    return out;
  }
  // Must come before the search for a digit. A group line such as "policy='round-robin 0' prio=0
  // status=active" also holds digits and at least three words from there, and would be taken for a
  // path named "prio=0".
  if (strstr(line, "policy=") != nullptr) return out;  // path group line
  // |- 1:0:0:1 sdb 8:16 active undef running
  const char* digit = strpbrk(line, "0123456789");
  if (digit == nullptr) {
    out.kind = MultipathLine::kParseError;
    return out;
  }
  std::vector<std::string> words = ScanWords(digit, 3);
  // In the example the words are "1:0:0:1", "sdb" and "8:16". The third is required as a sign of a
  // complete path line but is not kept.
  if (words.size() < 3) {
    out.kind = MultipathLine::kParseError;
    return out;
  }
  out.kind = MultipathLine::kPath;
  out.address = words[0];
  out.kernelName = words[1];
  return out;
}

}  // namespace pbba::detail

namespace {

constexpr int kLineBufferSize = 4096;
// How often the command is run in all while it prints nothing.
constexpr int kMultipathAttempts = 5;

}  // namespace

// With `discover` false this only prepares an empty record for ExtractParams. Otherwise it runs
// multipath and parses the output. Errors are logged, not thrown, and each early return leaves the
// path id at 0 and the member list empty.
Path::Path(const std::string& cfgDir, uint32_t mode, const std::string& name, bool discover)
    : m_sCfgDir(cfgDir),
      m_sPathName(name),
      m_sDumpDirName(name),
      m_iMode(mode),
      m_bConfigured(false),
      m_CfgFile(cfgDir, mode),
      m_Log(nullptr),
      m_iPathId(0),
      m_iPlatform(PLATFORM_UNKNOWN) {
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);
  ExtractPlatform();
  m_Log.DebugLvl("Path::Path", 0, "Will extract path information for [%s]", m_sPathName.c_str());
  if (!discover) return;
  // A map name comes from dmsetup, and a map can be called anything: one
  // that starts with "-" would reach multipath as an option ("-F" flushes
  // every unused map).
  if (!m_sPathName.empty() && m_sPathName[0] == '-') {
    m_Log.Error("Path::Path",
                "Refusing to run multipath for the map [%s]: a name starting with '-' would be "
                "taken as an option",
                pbba::detail::ForLog(m_sPathName.c_str()).c_str());
    return;
  }

  std::string error;
  // Fills DiskInfoMap, in which ParseLine looks up every member; without it each path line would
  // be reported as an unknown disk.
  if (EnumerateDisks(error) < 0) {
    m_Log.Error("Path::Path", "Failed to enumerate disks on the system");
    return;
  }
  // The name comes from dmsetup's output: quoted, so that whatever a map is
  // called it stays one argument (ordinary names such as mpatha or a WWID
  // need no quotes and give the plain command text).
  const std::string command = "multipath -l " + pbba::ShellQuoteWord(m_sPathName);
  m_Log.DebugLvl("Path::Path", 0,
                 "Will execute command [%s] to extract information about the multipath device "
                 "[%s]",
                 command.c_str(), m_sPathName.c_str());
  // Repeats only when the command printed no line. A pipe that cannot be opened ends the
  // constructor at once, and after five silent runs the record is left with its name and id but no
  // members.
  for (int attempt = 0; attempt < kMultipathAttempts; ++attempt) {
    std::unique_ptr<pbba::CommandPipe> pipe = pbba::GetCommandRunner()->OpenPipe(command);
    if (!pipe) {
      m_Log.Error("Path::Path", "Failed to run the command [%s]", command.c_str());
      return;
    }
    char line[kLineBufferSize];
    int lineNumber = 0;
    while (pipe->ReadLine(line, sizeof(line)) != nullptr) {
      ParseLine(lineNumber, line);
      ++lineNumber;
    }
    pipe->Close();
    if (lineNumber > 0) break;
  }
  // Needs only the map name, so the id is set even when multipath printed nothing.
  ExtractPathID();
}

// Carries one parsed line over into the record. A line that cannot be used is logged and changes
// nothing, so the lines after it still count.
void Path::ParseLine(int lineNumber, const char* line) {
  pbba::detail::MultipathLine parsed =
      pbba::detail::ParseMultipathLine(lineNumber, line, m_iPlatform, m_sPathName);
  switch (parsed.kind) {
    case pbba::detail::MultipathLine::kNothing:
      break;
    case pbba::detail::MultipathLine::kHeader:
      m_sDevMapperName = parsed.dmName;
      m_sVendorId = parsed.vendorId;
      m_sProductId = parsed.productId;
      break;
    case pbba::detail::MultipathLine::kHeaderMismatch:
      m_Log.Error("Path::Path", "Expected Device Path [%s] Discovered Device Path [%s]",
                  m_sPathName.c_str(), pbba::detail::ForLog(line).c_str());
      break;
    case pbba::detail::MultipathLine::kSize:
      m_sSize = parsed.size;
      break;
    case pbba::detail::MultipathLine::kParseError:
      m_Log.Error("Path::Path", "Failed to parse the line [%s]",
                  pbba::detail::ForLog(line).c_str());
      break;
    case pbba::detail::MultipathLine::kPath: {
      const std::string devicePath = "/dev/" + parsed.kernelName;
      // The map is keyed by full device path, so "sdb" is looked up as "/dev/sdb". A path that is
      // not found is left out of the members.
      auto entry = DiskInfoMap.find(devicePath);
      if (entry == DiskInfoMap.end()) {
        m_Log.Error("Path::Path", "Failed to find the disk [%s] in map.", devicePath.c_str());
        break;
      }
      // Supplies what the multipath line lacks: vendor, product, serial number, UID and transport.
      // Constructing the Disk then queries the device itself, though inside a DiscoveryScope it
      // can reuse the traits of the earlier probe.
      const DiskBasicInfo& info = entry->second;
      // The address comes from the multipath line, not from the device list.
      m_Disks.emplace_back(m_sCfgDir, m_iMode, devicePath, parsed.address, info.m_sVendorId,
                           info.m_sProductId, info.m_sSerialNum, info.m_sUID, false,
                           info.m_eTransportType);
      break;
    }
  }
}

// Copies the members along with the volume's data, but sets up its own log and determines the
// platform again instead of copying it.
Path::Path(const Path& other)
    : m_sCfgDir(other.m_sCfgDir),
      m_sPathName(other.m_sPathName),
      m_sDevMapperName(other.m_sDevMapperName),
      m_sVendorId(other.m_sVendorId),
      m_sProductId(other.m_sProductId),
      m_sSize(other.m_sSize),
      m_sDumpDirName(other.m_sDumpDirName),
      m_iMode(other.m_iMode),
      m_bConfigured(other.m_bConfigured),
      m_Disks(other.m_Disks),
      m_CfgFile(other.m_sCfgDir, other.m_iMode),
      m_Log(nullptr),
      m_iPathId(other.m_iPathId),
      m_iPlatform(PLATFORM_UNKNOWN) {
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);
  ExtractPlatform();
}

// Replaces the data, members and store, and keeps this record's own log.
Path& Path::operator=(const Path& other) {
  if (this == &other) return *this;
  m_sCfgDir = other.m_sCfgDir;
  m_sPathName = other.m_sPathName;
  m_sDevMapperName = other.m_sDevMapperName;
  m_sVendorId = other.m_sVendorId;
  m_sProductId = other.m_sProductId;
  m_sSize = other.m_sSize;
  m_sDumpDirName = other.m_sDumpDirName;
  m_iMode = other.m_iMode;
  m_bConfigured = other.m_bConfigured;
  m_Disks = other.m_Disks;
  m_CfgFile = other.m_CfgFile;
  m_iPathId = other.m_iPathId;
  ExtractPlatform();
  return *this;
}

Path::~Path() = default;

// Inside a discovery this takes the platform the scope already holds, so creating many volume
// records does not read the release file each time.
void Path::ExtractPlatform() {
  m_iPlatform = pbba::detail::DiscoveryPlatform();
  if (m_iPlatform == PLATFORM_RHEL67) {
    m_Log.DebugLvl("Path::ExtractPlatform", 0, "Determined that platform as RHEL6.7");
  }
}

// Hashes the map name with a fixed seed of 0, so the id is the same in every run and changes when
// the map is renamed. The member disks play no part in it.
uint32_t Path::ExtractPathID() {
  uint32_t id = 0;
  MurmurHash3_x86_32(m_sPathName.data(), static_cast<int>(m_sPathName.size()), 0, &id);
  m_iPathId = id;
  return m_iPathId;
}

// The one list of the volume's keys, used for both writing and reading, so a key added here is
// handled in both directions. The visitor must accept strings, numbers and bool; for m_bConfigured
// the bool overloads of KeyFileSequence are chosen, which store 1 or 0.
template <class Visit>
void Path::VisitKeys(Visit&& visit) {
  visit(PATH_NAME, m_sPathName);
  visit(PATH_ID, m_iPathId);
  visit(MAPPER_NAME, m_sDevMapperName);
  visit(VENDOR_ID, m_sVendorId);
  visit(PRODUCT_ID, m_sProductId);
  visit(PATH_SIZE, m_sSize);
  visit(CONFIGURED, m_bConfigured);
}

int32_t Path::DumpParams() {
  int error = 0;
  int ret = m_CfgFile.CreateDirectory(m_sDumpDirName, m_iMode, error);
  if (ret < 0) {
    m_Log.Error("Path::DumpParams", "Failed to create directory [%s] error [%d]",
                m_sDumpDirName.c_str(), error);
    return ret;
  }
  pbba::detail::KeyFileSequence keys(m_CfgFile, m_Log, "Path::DumpParams", m_sDumpDirName);
  VisitKeys([&keys](const char* key, const auto& value) { keys.Write(key, value); });
  // Links are made only when all the keys were written.
  if (keys.Result() < 0) return keys.Result();

  for (Disk& member : m_Disks) {
    const std::string link =
        m_sCfgDir + PathSeparator + m_sDumpDirName + PathSeparator + member.GetDumpDir();
    // The target is relative to the volume's directory: <cfgDir>/mpatha/sdb points to "../sdb",
    // which is <cfgDir>/sdb. The links therefore still fit when the whole configuration directory
    // is moved or renamed.
    const std::string target = ".." + PathSeparator + member.GetDumpDir();
    // A link that already exists makes symlink fail too. Either way the error is logged, the next
    // member is tried and the result stays 0.
    if (symlink(target.c_str(), link.c_str()) != 0) {
      m_Log.Error("Path::DumpParams", "Failed to create symbolic link [%s]", link.c_str());
    }
  }
  return 0;
}

// Meant for a record without members: those found are appended to m_Disks, so a second call would
// list them twice.
int32_t Path::ExtractParams() {
  pbba::detail::KeyFileSequence keys(m_CfgFile, m_Log, "Path::ExtractParams", m_sDumpDirName);
  VisitKeys([&keys](const char* key, auto& value) { keys.Read(key, value); });
  if (keys.Result() < 0) return keys.Result();

  const std::string volumeDir = m_sCfgDir + PathSeparator + m_sDumpDirName;
  std::vector<std::string> names;
  // The names arrive sorted, so members read back can stand in another order than multipath
  // printed them.
  if (!pbba::detail::ListDirectory(volumeDir, DiskDeviceSelect, &names)) return -1;
  for (const std::string& name : names) {
    // The member's directory is the volume directory: its key files are read
    // through the link to the disk's own directory.
    Disk member(volumeDir, m_iMode, name);
    member.ExtractParams();
    m_Disks.push_back(member);
  }
  return 0;
}

// Changes the volume's own directory and store; the members keep theirs. DumpParams is not
// affected by that, since it takes only the directory name from a member.
int32_t Path::SetNewCfgDir(const std::string& cfgDir, uint32_t mode) {
  m_sCfgDir = cfgDir;
  return m_CfgFile.SetNewCfgDir(cfgDir, mode);
}

// One supported member is enough, and a volume without members is not supported.
bool Path::IsSupportedVolume() {
  for (Disk& member : m_Disks) {
    if (member.IsSupportedDisk()) return true;
  }
  return false;
}

pbba::DiscoveredVolume Path::Describe() const {
  pbba::DiscoveredVolume v;
  v.name = m_sPathName;
  v.device = "/dev/mapper/" + m_sPathName;
  v.dumpName = m_sDumpDirName;
  v.mapperName = m_sDevMapperName;
  v.size = m_sSize;
  for (const Disk& member : m_Disks) {
    const pbba::DiscoveredDisk d = member.Describe();
    v.members.push_back(d.devicePath);
    // One SSD among the members marks the whole volume, as in IsSSDVolume.
    v.ssd = v.ssd || d.ssd;
  }
  // Sorted so that the description does not depend on the order in which the paths were found. The
  // order is by text, which puts "/dev/sdaa" before "/dev/sdb".
  std::sort(v.members.begin(), v.members.end());
  return v;
}

bool Path::IsSSDVolume() {
  for (Disk& member : m_Disks) {
    if (member.IsSSDDisk()) return true;
  }
  return false;
}

// Compares the raw UID text, so a single blank matches any member whose INQUIRY could not be sent.
bool Path::IsDiskPresent(const std::string& uid) {
  for (Disk& member : m_Disks) {
    if (member.GetUID() == uid) return true;
  }
  return false;
}

bool Path::IsDiskPathPresent(const std::string& devicePath) {
  for (Disk& member : m_Disks) {
    if (member.GetDiskName() == devicePath) return true;
  }
  return false;
}

// Lists the device paths of members that `other` has and this volume lacks, judged by UID and not
// by path. If this volume holds UIDs a and b, and `other` holds b and c with c on /dev/sdd, the
// result is "/dev/sdd". Members found only here are not reported; swap the two volumes to get
// those.
void Path::GetDeltaDisks(Path& other, std::list<std::string>& out) {
  out.clear();
  for (Disk& member : other.m_Disks) {
    if (!IsDiskPresent(member.GetUID())) out.push_back(member.GetDiskName());
  }
}

std::string Path::GetPathName() { return m_sPathName; }
uint32_t Path::GetPathID() { return m_iPathId; }
