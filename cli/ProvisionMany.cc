/*
 * Provisions several devices in parallel by starting this same program once per device and
 * collecting the reports. RunProvisionMany() builds the ordered device list, checks it as a whole
 * before starting anything, then loops: start the workers that may run, poll their pipes, and reap
 * those whose pipes are both closed. Results and exit statuses are kept by device index, so the
 * final table or JSON follows the list order whatever order the workers end in. The global options
 * are passed on a worker's command line, and its report comes back as JSON on its standard output.
 */
#include "cli/ProvisionMany.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/manager/StorageManager.h>

#include "cli/Output.h"
#include "cli/Session.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace pbba::cli {

namespace {

// The delta's list of new disks or volumes (one device path a line).
std::vector<std::string> DeltaList(const std::string& dir, const char* name) {
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir) / name);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Member disks of every multipath volume of the snapshot: a volume's
// directory links to each member disk's.
std::set<std::string> VolumeMembers(const std::string& current) {
  std::set<std::string> members;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(current, ec)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    if (ReadValue(entry.path().string(), PATH_NAME).empty()) continue;
    for (const auto& link : fs::directory_iterator(entry.path(), ec)) {
      if (!link.is_symlink()) continue;
      const std::string member = ReadValue(fs::canonical(link.path(), ec).string(), DEVICE_PATH);
      if (!member.empty()) members.insert(member);
    }
  }
  return members;
}

// The "MAJOR:MINOR" of a block device node; "" when it is none.
std::string DeviceNumber(const std::string& node) {
  struct stat st;
  // stat() follows symbolic links, so a /dev/mapper name or another alias gives the number of the
  // node it points to, and two names of one device compare equal.
  if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The whole disk a block device belongs to, as "MAJOR:MINOR": its own
// number, or its parent's for a partition.
std::string WholeDiskNumber(const std::string& number) {
  const fs::path sys = fs::path("/sys/dev/block") / number;
  std::error_code ec;
  // The kernel puts a "partition" file in a partition's directory, which lies inside that of its
  // disk. For sdb1, 8:17 resolves to a path ending in sdb/sdb1, and the dev file in sdb holds
  // 8:16.
  if (!fs::exists(sys / "partition", ec)) return number;
  std::ifstream in(fs::canonical(sys, ec).parent_path() / "dev");
  std::string parent;
  in >> parent;
  return parent.empty() ? number : parent;
}

// Whether the device or a partition of it is the source of a mount, by
// device number (a name prefix would take /dev/sda1 for /dev/sdaa's too).
bool HoldsMount(const std::string& device) {
  const std::string number = DeviceNumber(device);
  if (number.empty()) return false;
  std::ifstream in("/proc/self/mounts");
  std::string source, rest;
  // Only the first field, the source, matters. getline() drops the rest of the line so that the
  // next read starts at the next mount.
  while (in >> source && std::getline(in, rest)) {
    if (source.compare(0, 5, "/dev/") != 0) continue;
    const std::string n = DeviceNumber(source);
    if (!n.empty() && (n == number || WholeDiskNumber(n) == number)) return true;
  }
  return false;
}

std::string SelfPath() {
  std::error_code ec;
  // Taking the path from the running process makes the workers run the same program, however it
  // was found; argv[0] and PATH play no part.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : self.string();
}

// The command line of the worker that provisions one device: the global
// options of this run, and always --json (the worker's report is read back).
std::vector<std::string> WorkerArgv(const GlobalOptions& g, const ManyOptions& m,
                                    const ManyDevice& d) {
  // A worker is a new process without the settings ApplyGlobalOptions() made in this one, so they
  // are given again; optional ones are left out when empty. With --json the worker sends its
  // progress to standard error, which leaves its standard output to the report.
  std::vector<std::string> argv = {"pbba",         "--json",       "--current", g.currentDir,
                                   "--last-known", g.lastKnownDir, "--delta",   g.deltaDir,
                                   "--error-dir",  g.errorDir,     "--node",    g.nodeName};
  if (!g.instance.empty()) argv.insert(argv.end(), {"--instance", g.instance});
  if (!g.registry.empty()) argv.insert(argv.end(), {"--registry", g.registry});
  if (!g.simulate.empty()) argv.insert(argv.end(), {"--simulate", g.simulate});
  if (!g.mediaDb.empty()) argv.insert(argv.end(), {"--media-db", g.mediaDb});
  if (g.verbose) argv.push_back("--verbose");
  argv.insert(argv.end(), {"provision", d.device, "--role", d.role});
  if (m.yes) argv.push_back("--yes");
  if (m.wipe) argv.push_back("--wipe");
  return argv;
}

// A running child and what it has sent so far. A descriptor becomes -1 once its pipe is closed,
// and when both are -1 the worker can be reaped. out gathers the whole report, errLine just the
// part of a standard error line not yet ended by a newline.
struct Worker {
  size_t index = 0;  // into the run's devices
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::string out, errLine;
};

// Starts a worker with its standard output and error on pipes and its
// standard input on /dev/null (a format needs --yes). -1 with *error set
// when it cannot be started.
pid_t StartWorker(const std::string& self, const std::vector<std::string>& args, int* outFd,
                  int* errFd, std::string* error) {
  int out[2], err[2];
  // Close-on-exec keeps workers started later from inheriting these ends. Otherwise another worker
  // could hold a write end open, and end of file would not come until it exited too. The dup2
  // copies at 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write ends, or its reads would not see end of file after the
  // worker exits.
  close(out[1]);
  close(err[1]);
  // posix_spawn() returns the error number itself, so rc and not errno goes to strerror().
  if (rc != 0) {
    *error = "cannot start " + self + ": " + std::strerror(rc);
    close(out[0]);
    close(err[0]);
    return -1;
  }
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}

// What went wrong, in one line, from a worker's failure report.
std::string FailureText(const json& r) {
  // Follows the two shapes of ErrorReportJson(): a message when there was no record, otherwise the
  // last entry, which is the failure itself. Messages that the parent sets for a worker that could
  // not start or was killed also come out here.
  if (r.contains("message") && r["message"].is_string()) return r["message"];
  if (r.contains("errors") && r["errors"].is_array() && !r["errors"].empty()) {
    const json& e = r["errors"].back();
    std::string text = e.value("description", std::string());
    const std::string reason = e.value("reason", std::string());
    if (!reason.empty()) text += ": " + reason;
    return text;
  }
  return "failed";
}

bool Flag(const json& r, const char* key) {
  return r.contains("plan") && r["plan"].value(key, false);
}

}  // namespace

// The first mention of a device wins, and the DDB list is added first: ddb {sdb} with devices
// {sdc, sdb} gives sdb as ddb, then sdc, and sdb is not repeated.
std::vector<ManyDevice> ProvisioningOrder(const ManyOptions& m) {
  std::vector<ManyDevice> order;
  std::set<std::string> seen;
  auto add = [&](const std::string& device, const std::string& role) {
    if (seen.insert(device).second) order.push_back({device, role});
  };
  for (const auto& d : m.ddb) add(d, "ddb");
  for (const auto& d : m.devices) add(d, m.role);
  // A stable order within each role: the DDB devices stay first.
  std::stable_partition(order.begin(), order.end(),
                        [](const ManyDevice& d) { return d.role == "ddb"; });
  return order;
}

std::vector<std::string> NewDevicesOfDelta(const GlobalOptions& g,
                                           std::vector<std::string>* skipped) {
  const std::set<std::string> members = VolumeMembers(g.currentDir);
  std::vector<std::string> out;
  for (const char* list : {sNewDisks.c_str(), sNewVolumes.c_str()}) {
    for (std::string device : DeltaList(g.deltaDir, list)) {
      // An entry without a slash is taken as a device-mapper name: mpatha becomes
      // /dev/mapper/mpatha.
      if (device.find('/') == std::string::npos) device = "/dev/mapper/" + device;
      if (members.count(device) != 0) {
        skipped->push_back(device + ": a member of a multipath volume");
      } else if (HoldsMount(device)) {
        skipped->push_back(device + ": holds a mounted file system");
      } else {
        out.push_back(device);
      }
    }
  }
  return out;
}

int DefaultJobs() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<int>(cpus) : 1;
}

int RunProvisionMany(const GlobalOptions& g, const ManyOptions& given) {
  ManyOptions m = given;
  std::vector<std::string> skipped;
  if (m.allNew) {
    for (const auto& d : NewDevicesOfDelta(g, &skipped)) m.devices.push_back(d);
  }
  const std::vector<ManyDevice> devices = ProvisioningOrder(m);
  if (devices.empty()) {
    return Fail(g, "no device to provision" +
                       std::string(m.allNew ? " (the delta lists no new disk or volume that "
                                              "may be provisioned; run pbba discover first)"
                                            : ""));
  }
  // All devices are checked before the first worker starts, so one bad path ends the run while
  // nothing has been changed.
  for (const ManyDevice& d : devices) {
    if (const std::string problem = BlockDeviceProblem(d.device); !problem.empty()) {
      return Fail(g, problem + " (nothing was provisioned)");
    }
  }
  // The node check takes only the global options, so the first DataPath device is enough to run it
  // once; a run with DDB devices alone skips it.
  for (const ManyDevice& d : devices) {
    if (d.role == "datapath") {
      if (const std::string problem = UnregisteredNode(g); !problem.empty())
        return Fail(g, problem);
      break;
    }
  }
  const int jobs = std::max(1, m.jobs > 0 ? m.jobs : DefaultJobs());
  // In JSON mode standard output is kept for the single document printed at the end.
  std::ostream& progress = g.json ? std::cerr : std::cout;
  progress << "Provisioning " << devices.size() << " device" << (devices.size() == 1 ? "" : "s")
           << ", at most " << jobs << " at a time" << std::endl;
  for (const auto& s : skipped) progress << "  skipped " << Visible(s) << std::endl;

  const std::string self = SelfPath();
  std::vector<json> results(devices.size());
  std::vector<int> statuses(devices.size(), kExitFailed);
  std::list<Worker> running;
  size_t next = 0;
  bool dataPathDone = false;  // a DataPath device is provisioned
  // A worker's stderr carries its progress lines (and --verbose log lines):
  // each is passed on at once, named by its device.
  auto passOn = [&](const Worker& w, const std::string& line) {
    progress << devices[w.index].device << ": " << line << std::endl;
  };
  auto finish = [&](Worker& w) {
    if (!w.errLine.empty()) passOn(w, w.errLine);
    int status = 0;
    // Both pipes are closed by now, so the worker cannot be stuck on a full pipe while this waits.
    // An interrupting signal only restarts the wait.
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    try {
      results[w.index] = json::parse(w.out);
    } catch (const std::exception&) {
      results[w.index] = json::object();
    }
    // The code below sets and looks up keys, which needs an object; valid JSON such as an array or
    // a number is replaced by an empty one.
    if (!results[w.index].is_object()) results[w.index] = json::object();
    if (WIFEXITED(status)) {
      statuses[w.index] = WEXITSTATUS(status);
    } else {
      statuses[w.index] = kExitFailed;
      results[w.index]["ok"] = false;
      results[w.index]["message"] = "the worker provisioning the device was killed by signal " +
                                    std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    // A report that explains the failure is kept as it is. The text is added only when the output
    // held neither key, for example when it did not parse.
    if (statuses[w.index] != 0 && !results[w.index].contains("message") &&
        !results[w.index].contains("errors")) {
      results[w.index]["ok"] = false;
      results[w.index]["message"] = "the worker provisioning the device exited with status " +
                                    std::to_string(statuses[w.index]);
    }
    const ManyDevice& d = devices[w.index];
    if (d.role != "ddb" && statuses[w.index] == 0) dataPathDone = true;
    progress << d.device << ": "
             << (statuses[w.index] == 0 ? "provisioned"
                                        : "FAILED: " + Visible(FailureText(results[w.index])))
             << std::endl;
  };
  // The DDB devices are finished before the first DataPath device starts:
  // a new disk library is created with a DDB device's mount path. The
  // DataPath devices then run one at a time until one of them is
  // provisioned: a worker that finds no disk library creates it, and two
  // workers finding none at the same time would each create one.
  auto mayStart = [&](size_t i) {
    // Example with 2 DDB and 3 DataPath devices and 4 jobs: both DDB workers run together, then
    // the first DataPath worker alone, and once it succeeds the last two together. If it fails,
    // the next one again runs alone.
    if (devices[i].role == "ddb") return true;
    for (const Worker& w : running) {
      if (devices[w.index].role == "ddb") return false;
      if (!dataPathDone) return false;
    }
    return true;
  };
  while (next < devices.size() || !running.empty()) {
    while (next < devices.size() && static_cast<int>(running.size()) < jobs && mayStart(next)) {
      Worker w;
      w.index = next++;
      std::string error;
      w.pid = StartWorker(self, WorkerArgv(g, m, devices[w.index]), &w.outFd, &w.errFd, &error);
      if (w.pid < 0) {
        results[w.index] = {{"ok", false}, {"message", error}};
        progress << devices[w.index].device << ": FAILED: " << Visible(error) << std::endl;
        continue;
      }
      running.push_back(std::move(w));
    }
    std::vector<pollfd> fds;
    // Parallel to fds: entry i names the worker and the stream of fds[i]. The pointers stay good
    // because running does not change until the reads below are done.
    std::vector<std::pair<Worker*, bool>> owners;  // worker, is stdout
    for (Worker& w : running) {
      if (w.outFd >= 0) {
        fds.push_back({w.outFd, POLLIN, 0});
        owners.emplace_back(&w, true);
      }
      if (w.errFd >= 0) {
        fds.push_back({w.errFd, POLLIN, 0});
        owners.emplace_back(&w, false);
      }
    }
    // No descriptor is open only when running is empty. mayStart() then allows any device, so the
    // loop above has already gone through the whole list.
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Worker& w = *owners[i].first;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error closes this stream for good, and the -1 keeps it out of the
      // next poll().
      if (n <= 0) {
        close(fds[i].fd);
        (owners[i].second ? w.outFd : w.errFd) = -1;
        continue;
      }
      if (owners[i].second) {
        w.out.append(buf, static_cast<size_t>(n));
        continue;
      }
      w.errLine.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may hold several lines or part of one, so whole lines are passed on and the rest
      // waits for more. finish() prints a last line that had no newline.
      while ((nl = w.errLine.find('\n')) != std::string::npos) {
        passOn(w, w.errLine.substr(0, nl));
        w.errLine.erase(0, nl + 1);
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      if (it->outFd < 0 && it->errFd < 0) {
        finish(*it);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<std::string> failed;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (statuses[i] != 0) failed.push_back(devices[i].device);
  }
  // With 3 devices, no failure gives kExitOk, 3 failures give kExitFailed, and 1 or 2 give
  // kExitSomeFailed.
  const int status = failed.empty()                    ? kExitOk
                     : failed.size() == devices.size() ? kExitFailed
                                                       : kExitSomeFailed;
  if (g.json) {
    json list = json::array();
    for (size_t i = 0; i < devices.size(); ++i) {
      list.push_back({{"device", devices[i].device},
                      {"role", devices[i].role},
                      {"ok", statuses[i] == 0},
                      {"exit_status", statuses[i]},
                      {"report", results[i]}});
    }
    PrintJson({{"ok", failed.empty()},
               {"jobs", jobs},
               {"devices", list},
               {"failed", failed},
               {"skipped", skipped}});
    return status;
  }
  std::cout << "\n";
  Table t({"DEVICE", "ROLE", "RESULT", "MOUNTED AT", "FORMATTED", "REGISTERED", "STAMPED"});
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& r = results[i];
    if (statuses[i] != 0) {
      // Three cells are enough, as Print() leaves the missing columns blank; the reason follows on
      // standard error below the table.
      t.AddRow({devices[i].device, devices[i].role, "failed"});
      continue;
    }
    t.AddRow({devices[i].device, devices[i].role, "provisioned", r.value("mount_path", ""),
              YesNo(Flag(r, "format")), devices[i].role == "ddb" ? "-" : YesNo(Flag(r, "register")),
              YesNo(Flag(r, "write_stamp"))});
  }
  t.Print(std::cout);
  if (!failed.empty()) {
    std::cerr << "\n";
    for (size_t i = 0; i < devices.size(); ++i) {
      if (statuses[i] == 0) continue;
      std::cerr << "pbba: " << Visible(devices[i].device) << ": "
                << Visible(FailureText(results[i])) << "\n";
    }
    std::cerr << "pbba: " << failed.size() << " of " << devices.size() << " devices failed"
              << (failed.size() < devices.size() ? "; the others are provisioned\n" : "\n");
  }
  return status;
}

}  // namespace pbba::cli
