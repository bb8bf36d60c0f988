#include "cli/Session.h"

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/MediaConfig.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "cli/Output.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pbba::cli {

namespace {
constexpr uint32_t kDirMode = 0755;
}  // namespace

void PrintJson(const json& j) {
  std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
}

int CliStorageManager::DiskLibraryState(std::string* name) {
  if (!m_pMMInterface) return -1;
  try {
    *name = m_pMMInterface->getDiskLibraryName();
    return m_pMMInterface->PBBADiskLibraryExists() ? 1 : 0;
  } catch (const ZnException&) {
    return -1;
  }
}

Directories::Directories(const GlobalOptions& g, bool scratch) {
  if (!scratch) {
    current = g.currentDir;
    lastKnown = g.lastKnownDir;
    delta = g.deltaDir;
    errors = g.errorDir;
    // The library makes each directory but not its parents (the defaults
    // share /var/lib/pbba/config). A parent that cannot be made shows as
    // the library's own failure to write there.
    for (const std::string* dir : {&current, &lastKnown, &delta, &errors}) {
      std::error_code ec;
      fs::path parent = fs::path(*dir).parent_path();
      if (!parent.empty()) fs::create_directories(parent, ec);
    }
    return;
  }
  char tmpl[] = "/tmp/pbba-cli.XXXXXX";
  if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
  current = root_ + "/current";
  // The live configuration is its own last known one here: it reads back
  // what was just written, so the error record holds no entry for a
  // missing snapshot that nobody asked about.
  lastKnown = current;
  delta = root_ + "/delta";
  errors = root_ + "/errors";
}

Directories::~Directories() {
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

int Fail(const GlobalOptions& g, const ZnException& e) {
  ErrorReport report = ErrorReportOf(e);
  if (g.json) {
    PrintJson(ErrorReportJson(e.getFunction(), report, e.getMessage()));
  } else {
    PrintErrorReport(std::cerr, e.getFunction(), report, e.getMessage());
    if (!report.entries.empty() && report.entries.back().code == PBBA_DDB_MOUNT_PATH_INVALID) {
      std::cerr << "hint: the disk library does not exist yet and is created with the DDB "
                   "device's mount path: provision the DDB device first (pbba finds it "
                   "mounted under "
                << sDDBMountPathBaseDir << ")\n";
    }
  }
  return kExitFailed;
}

int Fail(const GlobalOptions& g, const std::string& message, json extra) {
  if (g.json) {
    json j = std::move(extra);
    j["ok"] = false;
    j["message"] = message;
    PrintJson(j);
  } else {
    std::cerr << "pbba: " << Visible(message) << '\n';
  }
  return kExitFailed;
}

std::string ReadValue(const std::string& dir, const char* key) {
  std::string value;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(dir) / key, ec)) return value;
  CfgFileInterface store(dir, kDirMode);
  store.ReadFromFile(key, value);
  return value;
}

std::string ReadWholeValue(const std::string& dir, const char* key) {
  std::error_code ec;
  const fs::path file = fs::path(dir) / key;
  if (!fs::is_regular_file(file, ec)) return "";
  // A snapshot value is a short identifier; a file of any size is not read
  // whole into memory.
  constexpr std::streamsize kMaxValueBytes = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  std::string value(static_cast<size_t>(kMaxValueBytes) + 1, '\0');
  in.read(&value[0], kMaxValueBytes + 1);
  value.resize(static_cast<size_t>(in.gcount()));
  if (value.size() > static_cast<size_t>(kMaxValueBytes)) return "";
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

uint64_t ReadNumber(const std::string& dir, const char* key) {
  return std::strtoull(ReadValue(dir, key).c_str(), nullptr, 10);
}

bool HasStampDirectory(const std::string& mountPath) {
  struct stat st;
  const std::string dir = mountPath + "/" + sBlkDevConfigDumpDir;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BlockDeviceProblem(const std::string& device) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return "no such device: " + device;
    return "cannot look at " + device + ": " + std::strerror(error);
  }
  if (!S_ISBLK(st.st_mode)) return device + " is not a block device";
  return "";
}

std::string UnregisteredNode(const GlobalOptions& g) {
  MediaConfigAdmin admin(g.instance);
  std::vector<MediaNodeRecord> nodes;
  const std::string where = " (" + MediaConfigLocation(g.instance) + ")";
  if (!admin.ListNodes(&nodes)) {
    return "the media configuration" + where + " cannot be read: " + admin.LastError() +
           "; set it up with pbba media init, pbba media server NAME and pbba media add-node " +
           g.nodeName + " first";
  }
  for (const MediaNodeRecord& n : nodes) {
    if (n.name == g.nodeName) return "";
  }
  return "node " + g.nodeName + " is not registered in the media configuration" + where +
         "; run pbba media add-node " + g.nodeName + " first (nothing was changed)";
}

BlkDevType RoleType(const std::string& role) {
  return role == "ddb" ? BLKDEV_TYPE_DDB : BLKDEV_TYPE_DATAPATH;
}

std::string RoleName(BlkDevType t) {
  return t == BLKDEV_TYPE_DDB ? "ddb" : t == BLKDEV_TYPE_DATAPATH ? "datapath" : "invalid";
}

}  // namespace pbba::cli
