/*
 * Gives the commands their directories, their error output and a few lookups. Directories either
 * takes the user's four paths, once DirectoriesOverlap has found no clash, or makes a scratch tree
 * under /tmp that its destructor removes, so it must outlive any use of those paths. Both forms of
 * Fail write JSON to standard output or text to standard error, and return kExitFailed so that a
 * command can return the call itself.
 */
#include "cli/Session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/linux/ProvisionMany.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/media/MMInterface.h>

#include "cli/Output.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pbba::cli {

namespace {
constexpr uint32_t kDirMode = 0755;
}  // namespace

void PrintJson(const json& j) {
  // The replace handler puts a substitute character for invalid UTF-8, which can occur in device
  // or path names; the default handler would throw in the middle of a report.
  std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
}

// Returns 1 when the library exists, 0 when it does not and -1 when that cannot be told. name may
// already be filled in when -1 comes back, since it is read first.
int DiskLibraryState(const StorageManager& mgr, std::string* name) {
  MMInterface* mm = mgr.getMediaInterface();
  if (mm == nullptr) return -1;
  try {
    *name = mm->getDiskLibraryName();
    return mm->PBBADiskLibraryExists() ? 1 : 0;
  } catch (const ZnException&) {
    return -1;
  }
}

namespace {

// The directory as it resolves: absolute, links of its existing part
// followed, "." and ".." gone.
fs::path Resolved(const std::string& dir) {
  // Falls back step by step instead of failing: the path as given if it cannot be made absolute,
  // and a purely textual clean-up if its links cannot be followed.
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = fs::path(dir);
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

// Whether inner is outer or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  // Compares whole path components, so /a/bc is not within /a/b, as a test on the string's
  // beginning would have it. Equal paths count as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string DirectoriesOverlap(const GlobalOptions& g) {
  struct Dir {
    const char* option;
    const std::string& path;
    bool replaced;  // replaced whole, with what it holds
  };
  const Dir dirs[] = {{"--current", g.currentDir, true},
                      {"--last-known", g.lastKnownDir, true},
                      {"--delta", g.deltaDir, false},
                      {"--error-dir", g.errorDir, false}};
  // Only a directory that is replaced whole can endanger another one, so b is limited to those.
  // --delta /x/d inside --current /x is refused, while --current /x/c inside --delta /x is
  // allowed.
  for (const Dir& a : dirs) {
    for (const Dir& b : dirs) {
      if (&a == &b || !b.replaced) continue;
      const fs::path inner = Resolved(a.path), outer = Resolved(b.path);
      if (!Within(inner, outer)) continue;
      // Each lying within the other means that they are equal, which gets its own message.
      if (Within(outer, inner)) {
        return std::string(a.option) + " " + a.path + " and " + b.option + " " + b.path +
               " are the same directory (" + outer.string() + ")";
      }
      return std::string(a.option) + " " + a.path + " lies inside " + b.option + " " + b.path +
             " (" + outer.string() + "), which is replaced whole";
    }
  }
  return "";
}

Directories::Directories(const GlobalOptions& g, bool scratch) {
  if (!scratch) {
    // Checked before any parent directory is created, which keeps the message's "nothing was
    // written" true.
    if (const std::string overlap = DirectoriesOverlap(g); !overlap.empty()) {
      throw std::runtime_error(overlap + "; nothing was written");
    }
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
  if (mkdtemp(tmpl) == nullptr) {
    // Without it the scratch configuration would be written under "/".
    throw std::runtime_error(std::string("cannot make a scratch directory in /tmp: ") +
                             std::strerror(errno));
  }
  root_ = tmpl;
  current = root_ + "/current";
  // The live configuration is its own last known one here: it reads back
  // what was just written, so the error record holds no entry for a
  // missing snapshot that nobody asked about.
  lastKnown = current;
  delta = root_ + "/delta";
  errors = root_ + "/errors";
}

Directories::~Directories() {
  // root_ is set only for a scratch tree, so the user's own directories are never removed here.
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
    json j = ErrorJson(message);
    // extra is merged last and overwrites equal keys of the error document; a null extra has no
    // items and changes nothing.
    for (auto& [key, value] : extra.items()) j[key] = value;
    PrintJson(j);
  } else {
    std::cerr << "pbba: " << Visible(message) << '\n';
  }
  return kExitFailed;
}

std::string ReadValue(const std::string& dir, const char* key) {
  std::string value;
  std::error_code ec;
  // A missing file gives an empty value without opening the store.
  if (!fs::is_regular_file(fs::path(dir) / key, ec)) return value;
  CfgFileInterface store(dir, kDirMode);
  store.ReadFromFile(key, value);
  return value;
}

std::string BlockDeviceProblem(const std::string& device) {
  return pbba::BlockDeviceProblem(device);
}

std::string UnregisteredNode(const GlobalOptions& g) {
  return pbba::UnregisteredNode(g.instance, g.nodeName);
}

BlkDevType RoleType(const std::string& role) {
  // Any word but "ddb", the empty one included, becomes datapath, so a role has to be checked
  // before it gets here.
  return role == "ddb" ? BLKDEV_TYPE_DDB : BLKDEV_TYPE_DATAPATH;
}

std::string RoleName(BlkDevType t) {
  return t == BLKDEV_TYPE_DDB ? "ddb" : t == BLKDEV_TYPE_DATAPATH ? "datapath" : "invalid";
}

}  // namespace pbba::cli
