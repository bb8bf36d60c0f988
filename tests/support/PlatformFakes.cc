#include "support/PlatformFakes.h"

#include <sys/sysmacros.h>

#include <cstring>
#include <stdexcept>

namespace pbba::test {

// ---------------------------------------------------------------- commands

RecordingCommandRunner::RecordingCommandRunner(CommandRunner* forwardTo) : m_forward(forwardTo) {}

// The prefix is compared with the recorded command line of any kind of call. For Run that is the
// ShellQuote form of argv, so a prefix has to match the quoted text.
void RecordingCommandRunner::On(const std::string& prefix, const CommandResult& result, bool once) {
  OnCall([prefix](const CommandCall& call) { return call.commandLine.rfind(prefix, 0) == 0; },
         result, once);
}

// Rules are tried in the order they were added and the first match wins. A narrow rule must
// therefore come before a broad one: after a lasting "multipath" rule, a later "multipathd" rule
// is never reached.
void RecordingCommandRunner::OnCall(std::function<bool(const CommandCall&)> match,
                                    const CommandResult& result, bool once) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.push_back({std::move(match), result, once});
}

// Used when no rule matches and there is no forward target; with a target, unmatched calls go
// there instead.
void RecordingCommandRunner::SetDefaultResult(const CommandResult& result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_default = result;
}

// Leaves the default result and the recorded calls as they are.
void RecordingCommandRunner::ClearRules() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rules.clear();
}

std::vector<CommandCall> RecordingCommandRunner::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<std::string> RecordingCommandRunner::CommandLines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> lines;
  for (const CommandCall& call : m_calls) lines.push_back(call.commandLine);
  return lines;
}

void RecordingCommandRunner::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

// Shared by Run, RunShell and OpenPipe. True means *result holds the answer; false means the
// caller must forward the call, which happens only when m_forward is set, so callers use it
// without a null check.
bool RecordingCommandRunner::Answer(const CommandCall& call, CommandResult* result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Recorded before any rule is tried, so forwarded calls and pipes that cannot start are listed
  // too.
  m_calls.push_back(call);
  for (auto rule = m_rules.begin(); rule != m_rules.end(); ++rule) {
    // The predicate runs with m_mutex held, so it must not call back into this runner.
    if (rule->match(call)) {
      *result = rule->result;
      // The result is copied out before this erase destroys the rule, and the loop is left at once
      // because the iterator is no longer valid.
      if (rule->once) m_rules.erase(rule);
      return true;
    }
  }
  if (m_forward != nullptr) return false;
  *result = m_default;
  return true;
}

int RecordingCommandRunner::Run(const std::vector<std::string>& argv, const std::string& stdinText,
                                std::string* out, std::string* err) {
  CommandCall call;
  call.kind = CommandKind::kRun;
  call.argv = argv;
  call.commandLine = ShellQuote(argv);
  call.stdinText = stdinText;
  CommandResult result;
  if (!Answer(call, &result)) return m_forward->Run(argv, stdinText, out, err);
  if (out != nullptr) *out = result.out;
  if (err != nullptr) *err = result.err;
  return result.status;
}

int RecordingCommandRunner::RunShell(const std::string& commandLine, std::string* out,
                                     std::string* err) {
  CommandCall call;
  call.kind = CommandKind::kShell;
  call.commandLine = commandLine;
  CommandResult result;
  if (!Answer(call, &result)) return m_forward->RunShell(commandLine, out, err);
  if (out != nullptr) *out = result.out;
  if (err != nullptr) *err = result.err;
  return result.status;
}

std::unique_ptr<CommandPipe> RecordingCommandRunner::OpenPipe(const std::string& commandLine) {
  CommandCall call;
  call.kind = CommandKind::kPipe;
  call.commandLine = commandLine;
  CommandResult result;
  // Forwarding happens after Answer has returned and dropped the lock.
  if (!Answer(call, &result)) return m_forward->OpenPipe(commandLine);
  // cannotStart has an effect for pipes alone; Run and RunShell return the scripted status
  // regardless. The scripted err text is not passed on by a pipe.
  if (result.cannotStart) return nullptr;
  return std::make_unique<TextCommandPipe>(result.out, result.status);
}

TextCommandPipe::TextCommandPipe(std::string text, int exitCode)
    : m_text(std::move(text)), m_exitCode(exitCode) {}

// Follows fgets: a line keeps its newline, and one that does not fit is continued by the next
// call. With the text "ab\ncd" and size 3, successive calls give "ab", "\n", "cd" and then null.
char* TextCommandPipe::ReadLine(char* buf, int size) {
  if (m_closed || buf == nullptr || size <= 0) return nullptr;
  if (m_pos >= m_text.size()) return nullptr;
  // One byte is kept back for the terminating zero.
  size_t room = static_cast<size_t>(size) - 1;
  size_t end = m_text.find('\n', m_pos);
  // The last line may lack a newline, in which case the rest of the text is taken.
  size_t length = (end == std::string::npos ? m_text.size() : end + 1) - m_pos;
  if (length > room) length = room;
  if (length == 0) return nullptr;  // size 1: fgets reads nothing either
  memcpy(buf, m_text.data() + m_pos, length);
  buf[length] = '\0';
  m_pos += length;
  return buf;
}

int TextCommandPipe::Close() {
  if (m_closed) return -1;
  m_closed = true;
  // Encodes the exit code as a wait status, as pclose does, so callers can apply WEXITSTATUS: 3
  // becomes 768. Just the low eight bits survive, so 256 reads as 0. A second Close gives -1.
  return (m_exitCode & 0xff) << 8;
}

// ---------------------------------------------------------------- registry

void MemoryRegistry::Set(const std::string& section, const std::string& key,
                         const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[{section, key}] = value;
}

void MemoryRegistry::Erase(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values.erase({section, key});
}

bool MemoryRegistry::GetString(const std::string& section, const std::string& key,
                               std::string* value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Failed lookups are recorded as well, as "section/key".
  m_lookups.push_back(section + "/" + key);
  auto found = m_values.find({section, key});
  // On a miss *value is left untouched.
  if (found == m_values.end()) return false;
  if (value != nullptr) *value = found->second;
  return true;
}

std::vector<std::string> MemoryRegistry::Lookups() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lookups;
}

FaultingRegistry::FaultingRegistry(Registry* target) : m_target(target) {}

void FaultingRegistry::SetFailing(bool failing) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failing = failing;
}

void FaultingRegistry::HideKey(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hidden.insert({section, key});
}

// A failing registry and a hidden key both look like a missing key to the caller. Such lookups do
// not reach the target, so a MemoryRegistry behind this one does not record them. The target must
// not be null.
bool FaultingRegistry::GetString(const std::string& section, const std::string& key,
                                 std::string* value) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failing || m_hidden.count({section, key}) != 0) return false;
  }
  return m_target->GetString(section, key, value);
}

// ---------------------------------------------------------------- log

RecordingLogSink::RecordingLogSink(LogSink* forwardTo) : m_forward(forwardTo) {}

// The line is stored before it is forwarded, so it stays recorded even if the target throws. As
// forwarding is outside the lock, concurrent lines may reach the target in another order than they
// have in m_lines.
void RecordingLogSink::Write(const LogLine& line) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
  }
  if (m_forward != nullptr) m_forward->Write(line);
}

std::vector<LogLine> RecordingLogSink::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

// An empty function name selects the lines of all functions; otherwise the name must match
// exactly.
std::vector<std::string> RecordingLogSink::Messages(const std::string& function) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> messages;
  for (const LogLine& line : m_lines) {
    if (function.empty() || line.function == function) messages.push_back(line.message);
  }
  return messages;
}

// The text may appear anywhere in the message, while the function filter works as in Messages.
bool RecordingLogSink::Contains(const std::string& text, const std::string& function) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const LogLine& line : m_lines) {
    if ((function.empty() || line.function == function) &&
        line.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void RecordingLogSink::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

// Keeps nothing and throws on each line, to exercise callers whose logging fails.
void ThrowingLogSink::Write(const LogLine&) { throw std::runtime_error("log sink failure"); }

// ---------------------------------------------------------------- mount tables

void MemoryMountTableReader::SetTable(const std::string& path,
                                      const std::list<ZnMntInfo>& entries) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tables[path] = entries;
}

void MemoryMountTableReader::RemoveTable(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tables.erase(path);
}

// A path without a table returns -1, whereas a table set with no entries succeeds with 0. The
// attempt is recorded in both cases.
int MemoryMountTableReader::Parse(const std::string& path, std::list<ZnMntInfo>* entries) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reads.push_back(path);
  auto found = m_tables.find(path);
  if (found == m_tables.end()) return -1;
  // Appends, so entries the caller already had in the list are kept.
  entries->insert(entries->end(), found->second.begin(), found->second.end());
  return 0;
}

std::vector<std::string> MemoryMountTableReader::Reads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_reads;
}

FaultingMountTableReader::FaultingMountTableReader(MountTableReader* target) : m_target(target) {}

void FaultingMountTableReader::SetUnreadable(const std::string& path, bool unreadable) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (unreadable) {
    m_unreadable.insert(path);
  } else {
    m_unreadable.erase(path);
  }
}

// An unreadable path fails here with *entries unchanged and without the target seeing the read.
// The mark can be lifted again through SetUnreadable.
int FaultingMountTableReader::Parse(const std::string& path, std::list<ZnMntInfo>* entries) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unreadable.count(path) != 0) return -1;
  }
  return m_target->Parse(path, entries);
}

ZnMntInfo MakeMntInfo(const std::string& device, const std::string& mountPoint,
                      const std::string& type, const std::string& options) {
  ZnMntInfo entry;
  entry.SetBackingDevice(device);
  entry.SetMountPoint(mountPoint);
  entry.SetFileSystemType(type);
  entry.SetMountOptions(options);
  return entry;
}

// ---------------------------------------------------------------- block devices

BlockDevContent MakeContent(bool readable, const std::string& type, const std::string& label,
                            const std::string& usage, const std::string& partitionTable,
                            const std::string& error, bool ambivalent) {
  BlockDevContent c;
  c.readable = readable;
  c.type = type;
  c.label = label;
  c.usage = usage;
  // Derived from the type name, so the flag and partitionTableType cannot disagree: an empty name
  // means no table.
  c.hasPartitionTable = !partitionTable.empty();
  c.partitionTableType = partitionTable;
  c.error = error;
  c.ambivalent = ambivalent;
  return c;
}

namespace {

// "/dev/sda" gives "sda", and a name without a slash is returned whole.
std::string LastComponent(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

FakeBlockDevProbe::FakeBlockDevProbe(BlockDevProbe* forwardTo) : m_forward(forwardTo) {}

void FakeBlockDevProbe::SetTraits(const std::string& deviceName, const BlockDevTraits& traits) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Traits are keyed by the last component, so "sda" and "/dev/sda" share one entry. Content is
  // keyed by the exact path instead.
  m_traits[LastComponent(deviceName)] = traits;
}

void FakeBlockDevProbe::SetContent(const std::string& devicePath, const BlockDevContent& content) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_content[devicePath] = content;
}

// Scripted traits win over the forward target, and default-constructed ones are the last resort.
// Unlike content probes, these calls are not recorded.
BlockDevTraits FakeBlockDevProbe::ProbeTraits(const std::string& deviceName) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_traits.find(LastComponent(deviceName));
    if (found != m_traits.end()) return found->second;
  }
  if (m_forward != nullptr) return m_forward->ProbeTraits(deviceName);
  return BlockDevTraits();
}

BlockDevContent FakeBlockDevProbe::ProbeContent(const std::string& devicePath) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_contentProbes.push_back(devicePath);
    auto found = m_content.find(devicePath);
    if (found != m_content.end()) return found->second;
  }
  if (m_forward != nullptr) return m_forward->ProbeContent(devicePath);
  BlockDevContent blank;
  // An unscripted device with no forward target counts as readable but empty, not as a failed
  // probe.
  blank.readable = true;
  return blank;
}

std::vector<std::string> FakeBlockDevProbe::ContentProbes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_contentProbes;
}

// ---------------------------------------------------------------- device nodes

uint64_t FakeDeviceNodes::Number(uint32_t major, uint32_t minor) {
  // As the kernel's numbers are: major() and minor() take them apart.
  return makedev(major, minor);
}

void FakeDeviceNodes::AddNode(const std::string& path, uint32_t major, uint32_t minor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nodes[path] = Number(major, minor);
}

void FakeDeviceNodes::RemoveNode(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nodes.erase(path);
}

// Holders are stored by number, independently of the nodes: no node needs to exist, and RemoveNode
// leaves them in place.
void FakeDeviceNodes::SetHolders(uint32_t major, uint32_t minor,
                                 const std::vector<std::string>& holders) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holders[Number(major, minor)] = holders;
}

void FakeDeviceNodes::SetPartitionOf(uint32_t major, uint32_t minor, uint32_t wholeMajor,
                                     uint32_t wholeMinor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_wholeDisks[Number(major, minor)] = Number(wholeMajor, wholeMinor);
}

void FakeDeviceNodes::SetMountRoot(const std::string& path, uint32_t major, uint32_t minor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mountRoots[path] = Number(major, minor);
}

bool FakeDeviceNodes::MountedDevice(const std::string& path, uint64_t* number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_mountRoots.find(path);
  if (found == m_mountRoots.end()) return false;
  *number = found->second;
  return true;
}

uint64_t FakeDeviceNodes::WholeDisk(uint64_t number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_wholeDisks.find(number);
  return found == m_wholeDisks.end() ? number : found->second;
}

// False for an unknown path, with *number unchanged.
bool FakeDeviceNodes::BlockDeviceNumber(const std::string& path, uint64_t* number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_nodes.find(path);
  if (found == m_nodes.end()) return false;
  *number = found->second;
  return true;
}

// Directories are not stored but derived from the node paths. With nodes "/dev/sda" and
// "/dev/mapper/a", listing "/dev" gives "mapper" and "sda". A directory with no nodes below it
// gives an empty list.
std::vector<std::string> FakeDeviceNodes::ListDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string prefix = dir;
  // The closing slash keeps "/dev" from matching a path such as "/device/x"; an empty dir is
  // treated as the root.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // The set merges nodes sharing a subdirectory into one name and returns the names sorted.
  std::set<std::string> names;
  for (const auto& node : m_nodes) {
    if (node.first.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = node.first.substr(prefix.size());
    names.insert(rest.substr(0, rest.find('/')));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Expects a number packed as in Number, such as BlockDeviceNumber hands out; an unknown one has no
// holders.
std::vector<std::string> FakeDeviceNodes::Holders(uint64_t number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_holders.find(number);
  return found == m_holders.end() ? std::vector<std::string>() : found->second;
}

}  // namespace pbba::test
