// The configuration file store: one small file per value under a base
// directory. The read and write forms here are the persisted format of
// snapshots, delta lists, error records and stamps; change nothing in them
// without a migration of the files already on appliances.

#include "pbba/foundation/CfgFileInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <locale>
#include <sstream>
#include <utility>

#include "platform/Posix.h"
#include "platform/ReplaceFile.h"

// Built ahead of the library's other static objects, which join paths with
// them during their own initialisation.
__attribute__((init_priority(101))) const std::string PathSeparator = "/";
__attribute__((init_priority(101))) const std::string sLogFileName = "ZNPBBA";

namespace pbba::detail {
namespace {

// What one value file may hold: far more than any snapshot, delta list or
// record this store writes. A larger file is not read into memory: it is
// taken as one that cannot be opened.
constexpr size_t kMaxValueFileBytes = 1 << 20;
// A number's text: the longest unsigned 64-bit decimal is 20 digits, so
// what lies beyond the first 64 bytes is not read.
constexpr size_t kNumberTextBytes = 64;

// Opens a value file for reading. Links are followed (a snapshot links a
// volume to its disks), but the entry must be a regular file, and is known
// to be one before it is opened: a value directory can hold what a foreign
// disk planted.
UniqueFd OpenValueFile(const std::string& path) { return OpenRegularFile(path.c_str()); }

// Up to maxBytes of the file open on fd. False when it holds more; a read
// error ends the text where it happened, as a stream read does.
bool ReadUpTo(int fd, size_t maxBytes, std::string* text) {
  bool more = false;
  ReadPrefix(fd, maxBytes, text, &more);
  return !more;
}

// Reads an unsigned number as formatted extraction does with white-space
// skipping off. Returns false when the file cannot be opened.
template <typename T>
bool ReadNumber(const std::string& path, T& value) {
  UniqueFd fd = OpenValueFile(path);
  if (!fd.valid()) return false;
  std::string text;
  ReadUpTo(fd.get(), kNumberTextBytes, &text);
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  T v = 0;
  in >> std::noskipws >> v;
  value = v;
  return true;
}

// The whole of a list or map file; false when it cannot be opened or holds
// more than kMaxValueFileBytes.
bool ReadValueText(const std::string& path, std::string* text) {
  UniqueFd fd = OpenValueFile(path);
  return fd.valid() && ReadUpTo(fd.get(), kMaxValueFileBytes, text);
}

}  // namespace
}  // namespace pbba::detail

CfgFileInterface::CfgFileInterface(const std::string& directory, uint32_t mode)
    : m_sCfgDir(directory), m_uMode(mode), m_bNotReady(false), m_Log(nullptr), m_LogInstance() {
  InitLog(0);
  MakeBaseDirectory("CfgFileInterface::CfgFileInterface");
  m_Log.DebugLvl("CfgFileInterface::CfgFileInterface", 2, "Created directory [%s] Mode[%#x]",
                 m_sCfgDir.c_str(), m_uMode);
}

CfgFileInterface::CfgFileInterface(const CfgFileInterface& other)
    : m_sCfgDir(other.m_sCfgDir),
      m_uMode(other.m_uMode),
      m_bNotReady(false),
      m_Log(nullptr),
      m_LogInstance() {
  InitLog(-1);
  MakeBaseDirectory("CfgFileInterface::CfgFileInterface");
  m_Log.DebugLvl("CfgFileInterface::CfgFileInterface", 2, "Created directory [%s] Mode[%#x]",
                 m_sCfgDir.c_str(), m_uMode);
}

CfgFileInterface& CfgFileInterface::operator=(const CfgFileInterface& other) {
  if (Bind("CfgFileInterface::operator=", other.m_sCfgDir, other.m_uMode)) {
    m_Log.DebugLvl("CfgFileInterface::operator=", 2, "Created directory [%s] Mode[%#x]",
                   m_sCfgDir.c_str(), m_uMode);
  }
  return *this;
}

CfgFileInterface::~CfgFileInterface() = default;

int CfgFileInterface::SetNewCfgDir(const std::string& directory, uint32_t mode) {
  if (!Bind("CfgFileInterface::SetNewCfgDir", directory, mode)) return -1;
  m_Log.DebugLvl("CfgFileInterface::SetNewCfgDir", 2, "Created directory [%s] Mode[%#x]",
                 m_sCfgDir.c_str(), m_uMode);
  return 0;
}

bool CfgFileInterface::Bind(const char* function, const std::string& directory, uint32_t mode) {
  // Copy first: `directory` may be this store's own m_sCfgDir.
  std::string dir = directory;
  m_sCfgDir.swap(dir);
  m_uMode = mode;
  m_bNotReady = false;
  return MakeBaseDirectory(function);
}

bool CfgFileInterface::MakeBaseDirectory(const char* function) {
  int error = 0;
  if (MakeDirectoryInternal(m_sCfgDir, m_uMode, error) != 0 && error != EEXIST) {
    m_bNotReady = true;
    m_Log.Error(function, "Failed to create directory [%s] error [%d]", m_sCfgDir.c_str(), error);
    return false;
  }
  return true;
}

void CfgFileInterface::InitLog(int64_t value) {
  uint32_t logId = EvDebug::getLogId(sLogFileName);
  m_Log.initialize(&m_LogInstance, logId, value, false, "");
  m_Log.setLogFileSize(10);
  m_Log.setMaxVersion(10);
}

std::string CfgFileInterface::FullPath(const std::string& name) const {
  return m_sCfgDir + PathSeparator + name;
}

int CfgFileInterface::MakeDirectoryInternal(const std::string& path, uint32_t mode, int& error) {
  if (CheckDirectoryInternal(path, error)) {
    error = EEXIST;
    m_Log.DebugLvl("CfgFileInterface::MakeDirectoryInternal", 2, "Directory [%s] already exists",
                   path.c_str());
    return -1;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    error = errno;
    m_Log.Error("CfgFileInterface::MakeDirectoryInternal",
                "Failed to create directory [%s] error [%d]", path.c_str(), error);
    return -1;
  }
  error = 0;
  m_Log.DebugLvl("CfgFileInterface::MakeDirectoryInternal", 0, "Created directory [%s] Mode[%#x]",
                 path.c_str(), mode);
  return 0;
}

bool CfgFileInterface::CheckDirectoryInternal(const std::string& path, int& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    m_Log.DebugLvl("CfgFileInterface::CheckDirectoryInternal", 2,
                   "Stat on [%s] failed with error [%d]", path.c_str(), error);
    return false;
  }
  error = 0;
  if (!S_ISDIR(st.st_mode)) return false;
  m_Log.DebugLvl("CfgFileInterface::CheckDirectoryInternal", 2, "[%s] is a directory",
                 path.c_str());
  return true;
}

bool CfgFileInterface::CheckFileInternal(const std::string& path, int& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    m_Log.DebugLvl("CfgFileInterface::CheckFileInternal", 2, "Stat on [%s] failed with error [%d]",
                   path.c_str(), error);
    return false;
  }
  error = 0;
  if (!S_ISREG(st.st_mode)) return false;
  m_Log.DebugLvl("CfgFileInterface::CheckFileInternal", 0, "[%s] is a file", path.c_str());
  return true;
}

int CfgFileInterface::CreateDirectory(const std::string& name, uint32_t mode, int& error) {
  if (m_bNotReady) {
    error = ENOENT;
    m_Log.Error("CfgFileInterface::CreateDirectory",
                "Not ready. Cannot create directory [%s] error [%d]", name.c_str(), error);
    return -1;
  }
  const std::string path = FullPath(name);
  if (CheckDirectoryInternal(path, error)) {
    error = EEXIST;
    return 0;
  }
  return MakeDirectoryInternal(path, mode, error);
}

int CfgFileInterface::UnlinkFile(const std::string& name, int& error) {
  return UnlinkEntry("CfgFileInterface::UnlinkFile", "file", false, name, error);
}

int CfgFileInterface::UnlinkDirectory(const std::string& name, int& error) {
  return UnlinkEntry("CfgFileInterface::UnlinkDirectory", "directory", true, name, error);
}

int CfgFileInterface::UnlinkEntry(const char* function, const char* kind, bool directory,
                                  const std::string& name, int& error) {
  if (m_bNotReady) {
    error = ENOENT;
    m_Log.Error(function, "Not ready. Cannot unlink %s [%s] error [%d]", kind, name.c_str(), error);
    return -1;
  }
  const std::string path = FullPath(name);
  if (!(directory ? CheckDirectoryInternal(path, error) : CheckFileInternal(path, error))) {
    error = ENOENT;
    // Removing a value file that is not there is routine for callers; a
    // missing directory is logged as an error.
    if (directory) {
      m_Log.Error(function, "Failed to unlink %s [%s] error [%d]", kind, name.c_str(), error);
    } else {
      m_Log.DebugLvl(function, 2, "Failed to unlink %s [%s] error [%d]", kind, name.c_str(), error);
    }
    return -1;
  }
  if (std::remove(path.c_str()) != 0) {
    error = errno;
    m_Log.Error(function, "Failed to unlink %s [%s] error [%d]", kind, name.c_str(), error);
    return -1;
  }
  error = 0;
  m_Log.DebugLvl(function, 0, "unlinked %s [%s]", kind, path.c_str());
  return 0;
}

bool CfgFileInterface::CheckFileExists(const std::string& name, int& error) {
  if (m_bNotReady) {
    error = ENOENT;
    m_Log.Error("CfgFileInterface::CheckFileExists",
                "Not ready. Cannot check whether file [%s] exists error [%d]", name.c_str(), error);
    return false;
  }
  return CheckFileInternal(FullPath(name), error);
}

bool CfgFileInterface::CheckDirectoryExists(const std::string& name, int& error) {
  if (m_bNotReady) {
    error = ENOENT;
    m_Log.Error("CfgFileInterface::CheckDirectoryExists",
                "Not ready. Cannot check whether directory [%s] exists error [%d]", name.c_str(),
                error);
    return false;
  }
  return CheckDirectoryInternal(FullPath(name), error);
}

int CfgFileInterface::WriteToFile(const std::string& name, const std::string& value) {
  const std::string path = FullPath(name);
  m_Log.DebugLvl("CfgFileInterface::WriteToFile", 2, "path [%s] value [%s]", path.c_str(),
                 value.c_str());
  return WriteWhole(path, value);
}

int CfgFileInterface::WriteToFile(const std::string& name, const std::list<std::string>& values) {
  const std::string path = FullPath(name);
  m_Log.DebugLvl("CfgFileInterface::WriteToFile", 2, "path [%s]", path.c_str());
  std::string text;
  for (const std::string& entry : values) {
    m_Log.DebugLvl("CfgFileInterface::WriteToFile", 2, "Entry [%s]", entry.c_str());
    text += entry;
    text += '\n';
  }
  return WriteWhole(path, text);
}

int CfgFileInterface::WriteWhole(const std::string& path, const std::string& text) {
  // Written beside and renamed over: a reader, or the next run after a
  // crash or a full disk, finds the whole old value or the whole new one.
  // A link to a value file is replaced by the file; any other link or entry
  // is refused: value directories can live on file systems the appliance
  // did not write (a staged device's stamp).
  pbba::detail::FileReplacement how;
  how.link = pbba::detail::LinkAtTarget::kReplace;
  const int error = pbba::detail::ReplaceFile(path, text, how);
  if (error == 0) return 0;
  m_Log.Error("CfgFileInterface::WriteToFile", "Failed to write file [%s] error [%d]", path.c_str(),
              error);
  errno = error;
  return -1;
}

int CfgFileInterface::WriteToFile(const std::string& name, uint32_t value) {
  return WriteToFile(name, std::to_string(value));
}

int CfgFileInterface::WriteToFile(const std::string& name, uint64_t value) {
  return WriteToFile(name, std::to_string(value));
}

int CfgFileInterface::ReadFromFile(const std::string& name, std::string& value) {
  const std::string path = FullPath(name);
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "path [%s]", path.c_str());
  int ret = -1;
  pbba::detail::UniqueFd fd = pbba::detail::OpenValueFile(path);
  std::string word;
  // A read error ends the value where it happened, as a stream read does; a
  // value longer than any file of ours is not read at all.
  if (fd.valid() &&
      pbba::detail::ReadStoredString(fd.get(), &word, pbba::detail::kMaxValueFileBytes) != EFBIG) {
    value.swap(word);
    ret = 0;
  }
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "File [%s] String [%s] ret [%d]",
                 name.c_str(), value.c_str(), ret);
  return ret;
}

int CfgFileInterface::ReadFromFile(const std::string& name, uint32_t& value) {
  const std::string path = FullPath(name);
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "path [%s]", path.c_str());
  int ret = pbba::detail::ReadNumber(path, value) ? 0 : -1;
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "File [%s] Value [%u] ret [%d]", name.c_str(),
                 value, ret);
  return ret;
}

int CfgFileInterface::ReadFromFile(const std::string& name, uint64_t& value) {
  const std::string path = FullPath(name);
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "path [%s]", path.c_str());
  int ret = pbba::detail::ReadNumber(path, value) ? 0 : -1;
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "File [%s] Value [%llu] ret [%d]",
                 name.c_str(), static_cast<unsigned long long>(value), ret);
  return ret;
}

int CfgFileInterface::ReadFromFile(const std::string& name, std::list<std::string>& values) {
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "File [%s]", name.c_str());
  values.clear();
  std::string text;
  if (!pbba::detail::ReadValueText(FullPath(name), &text)) return 0;
  pbba::detail::ForEachWord(text, [&](std::string word) {
    m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "entry [%s]", word.c_str());
    values.push_back(std::move(word));
  });
  return 0;
}

int CfgFileInterface::ReadFromFile(const std::string& name,
                                   std::map<std::string, std::string>& values) {
  m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "File [%s]", name.c_str());
  values.clear();
  std::string text;
  if (!pbba::detail::ReadValueText(FullPath(name), &text)) return 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "entry [%s]", line.c_str());
    std::string words[2];
    int count = 0;
    pbba::detail::ForEachWord(line, [&](std::string word) {
      if (count < 2) words[count] = std::move(word);
      count++;
    });
    if (count == 0) continue;
    m_Log.DebugLvl("CfgFileInterface::ReadFromFile", 2, "Descriptor [%s] Value [%s]",
                   words[0].c_str(), words[1].c_str());
    values[words[0]] = words[1];
  }
  return 0;
}
