// Discovery of simulated appliances of 24, 240 and 2400 disks (6, 60 and 600
// multipath volumes), and the snapshot dump, read-back and comparison of the
// same configurations.
//
// Per run it reports the wall time, the CPU time of this process (the
// library: process CPU, which excludes the commands it starts), the CPU time
// of the commands (children), the commands started through the command
// runner and the SCSI commands sent. At the end it prints the scaling of the
// 2400-disk case against the 240-disk case (10x the disks) and the library's
// CPU as a share of the commands' CPU.
//
// Log lines go to files in a temporary directory, as in production
// (PBBA_BENCH_NO_LOG=1 drops them instead).
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZnProcess.h>

#include "discovery/DiscoveryDetail.h"
#include "sim/Appliance.h"

namespace {

class NullSink : public pbba::LogSink {
 public:
  void Write(const pbba::LogLine&) override {}
};

// Counts the commands the library starts and forwards them.
class CountingRunner : public pbba::CommandRunner {
 public:
  explicit CountingRunner(pbba::CommandRunner* target) : m_target(target) {}
  int Run(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err) override {
    ++commands;
    return m_target->Run(argv, stdinText, out, err);
  }
  int RunShell(const std::string& commandLine, std::string* out, std::string* err) override {
    ++commands;
    return m_target->RunShell(commandLine, out, err);
  }
  std::unique_ptr<pbba::CommandPipe> OpenPipe(const std::string& commandLine) override {
    ++commands;
    return m_target->OpenPipe(commandLine);
  }
  uint64_t commands = 0;

 private:
  pbba::CommandRunner* m_target;
};

struct Usage {
  double wall;
  double self;
  double children;
};

double Seconds(const struct timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

Usage Now() {
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return {wall, Seconds(self.ru_utime) + Seconds(self.ru_stime),
          Seconds(children.ru_utime) + Seconds(children.ru_stime)};
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

std::string MakeTempDir(const char* tag) {
  std::string pattern = std::string("/tmp/pbba-bench-") + tag + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? made : "";
}

void RemoveTree(const std::string& dir) {
  if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

struct Result {
  double wall = 0;
  double self = 0;
  double children = 0;
};
// Every round of each size; the summary takes the median round by wall time.
std::map<std::string, std::map<int, std::vector<Result>>> g_rounds;

// The peak RSS of this process from now on: VmHWM starts again from the
// current RSS, so each size reports its own peak.
void ResetPeakRss() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  fputs("5", f);
  fclose(f);
}

long PeakRssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

// The appliance the last Discovery round installed, kept for the next
// round of the same size.
std::unique_ptr<pbba::sim::Appliance> g_installed;
int g_installedDisks = 0;

void ReleaseInstalled() {
  g_installed.reset();
  g_installedDisks = 0;
}

void Discovery(benchmark::State& state) {
  const int disks = static_cast<int>(state.range(0));
  const int volumes = disks / 4;
  if (g_installedDisks != disks) {
    ReleaseInstalled();
    g_installed = pbba::sim::Appliance::generate(disks, volumes);
    g_installed->install();
    g_installedDisks = disks;
  }
  pbba::sim::Appliance* appliance = g_installed.get();
  ResetPeakRss();
  CountingRunner runner(pbba::DefaultCommandRunner());
  pbba::SetCommandRunner(&runner);
  const std::string cfg = MakeTempDir("cfg");
  Result total;
  uint64_t commands = 0, scsi = 0;
  int runs = 0;
  for (auto _ : state) {
    pbba::detail::ResetDiscoveryTablesForTesting();
    runner.commands = 0;
    appliance->scsi().resetCounters();
    Usage before = Now();
    {
      StorageExplorer explorer(cfg, 0755);
      benchmark::DoNotOptimize(explorer.getBiosSerialNumber());
    }
    Usage after = Now();
    total.wall += after.wall - before.wall;
    total.self += after.self - before.self;
    total.children += after.children - before.children;
    commands = runner.commands;
    scsi = appliance->scsi().commandsSent();
    ++runs;
  }
  pbba::SetCommandRunner(nullptr);
  RemoveTree(cfg);
  total.wall /= runs;
  total.self /= runs;
  total.children /= runs;
  g_rounds["discovery"][disks].push_back(total);
  state.counters["wall_ms"] = total.wall * 1e3;
  state.counters["lib_cpu_ms"] = total.self * 1e3;
  state.counters["cmd_cpu_ms"] = total.children * 1e3;
  state.counters["lib_vs_cmd_%"] = total.children > 0 ? 100 * total.self / total.children : 0;
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["scsi_cmds"] = static_cast<double>(scsi);
  state.counters["max_rss_kib"] = static_cast<double>(PeakRssKiB());
}

void Snapshot(benchmark::State& state) {
  ReleaseInstalled();
  const int disks = static_cast<int>(state.range(0));
  const int volumes = disks / 4;
  auto appliance = pbba::sim::Appliance::generate(disks, volumes);
  appliance->install();
  pbba::detail::ResetDiscoveryTablesForTesting();
  const std::string live = MakeTempDir("live");
  StorageExplorer current(live, 0755);
  double dump = 0, read = 0, compare = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string known = MakeTempDir("known");
    const std::string delta = MakeTempDir("delta");
    current.SetNewCfgDir(known, 0755);
    Usage t0 = Now();
    current.DumpParams();
    Usage t1 = Now();
    StorageExplorer last(known, 0755);  // discovers again: not timed below
    Usage t2 = Now();
    last.ExtractParams();
    Usage t3 = Now();
    current.Compare(last, delta, 0755);
    Usage t4 = Now();
    dump += t1.wall - t0.wall;
    read += t3.wall - t2.wall;
    compare += t4.wall - t3.wall;
    state.SetIterationTime((t1.wall - t0.wall) + (t4.wall - t2.wall));
    RemoveTree(known);
    RemoveTree(delta);
    ++runs;
  }
  appliance->uninstall();
  RemoveTree(live);
  Result r;
  r.wall = (dump + read + compare) / runs;
  g_rounds["snapshot"][disks].push_back(r);
  state.counters["dump_ms"] = dump / runs * 1e3;
  state.counters["read_ms"] = read / runs * 1e3;
  state.counters["compare_ms"] = compare / runs * 1e3;
}

}  // namespace

// Three rounds of three runs each: the load of the machine drifts, and the
// median round is steadier than one. The rounds of a size share one
// installed appliance (laying out 2,400 disks takes longer than
// discovering them).
BENCHMARK(Discovery)
    ->Arg(24)
    ->Arg(240)
    ->Arg(2400)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);
BENCHMARK(Snapshot)
    ->Arg(24)
    ->Arg(240)
    ->Arg(2400)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

int main(int argc, char** argv) {
  const std::string logs = MakeTempDir("log");
  setenv("PBBA_LOG_DIR", logs.c_str(), 1);
  // PBBA_BENCH_NO_LOG=1 drops the log lines, to show what logging costs.
  NullSink nullSink;
  if (getenv("PBBA_BENCH_NO_LOG") != nullptr) pbba::SetLogSink(&nullSink);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  ReleaseInstalled();
  benchmark::Shutdown();
  // The goals: the library's CPU at most a tenth of the commands' at every
  // size, and ten times the disks at most 10.5 times the time.
  std::map<std::string, std::map<int, Result>> results;
  for (auto& [name, sizes] : g_rounds) {
    for (auto& [disks, rounds] : sizes) {
      std::sort(rounds.begin(), rounds.end(),
                [](const Result& a, const Result& b) { return a.wall < b.wall; });
      results[name][disks] = rounds[rounds.size() / 2];
    }
  }
  for (const auto& [name, sizes] : results) {
    if (name == "discovery") {
      for (const auto& [disks, r] : sizes) {
        if (r.children <= 0) continue;
        printf("discovery of %d disks: library CPU / commands' CPU %.3f (goal <= 0.10: %s)\n",
               disks, r.self / r.children, r.self <= 0.10 * r.children ? "met" : "NOT met");
      }
    }
    auto small = sizes.find(240), large = sizes.find(2400);
    if (small == sizes.end() || large == sizes.end() || small->second.wall <= 0) continue;
    const double wall = large->second.wall / small->second.wall;
    printf("%s: 2400 vs 240 disks: wall x%.2f", name.c_str(), wall);
    if (name == "discovery") printf(" (goal <= x10.5: %s)", wall <= 10.5 ? "met" : "NOT met");
    if (small->second.self > 0) {
      printf(", library CPU x%.2f", large->second.self / small->second.self);
    }
    printf(" (10x the disks)\n");
  }
  pbba::SetLogSink(nullptr);
  RemoveTree(logs);
  return 0;
}
