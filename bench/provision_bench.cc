// Wall time of provisioning against the commands it has to run, on loop
// devices over sparse 1 GiB files, side by side in one run:
//   BM_ProcessDataPathBlank   ProcessDataPathBlkDev on a blank device
//                             (staging attempt, probe, mkfs, mount, fstab,
//                             disk library registration, stamp);
//   BM_PlainScriptBlank       the same commands alone, run the same way:
//                             the staging mount that fails, mkfs, mount, and
//                             one line appended to fstab;
//   BM_ProcessDataPathStamped ProcessDataPathBlkDev on an unmounted device
//                             carrying a valid stamp (staging mount, stamp
//                             read and validation, unmount, mount, fstab check);
//   BM_PlainRemount           its commands alone: staging mount, unmount,
//                             mount;
//   BM_PlainMount             one mount of the same kind of device (what a
//                             remount would cost without the staging step);
//   BM_ProbeContent           the content probe (libblkid) of a blank and of
//                             an ext4 256 MiB device, its page cache dropped
//                             before each probe, as a device is met the first
//                             time.
// The plain rows run exactly the argv the library runs (the bench checks the
// library's recorded mkfs, mount and umount commands against them) through
// the same command runner, and make their directories and the fstab line
// in-process, so the ratios show the library's own cost. Each row reports
// the CPU of this process (the library) and of the commands per run, and
// the process's peak RSS during the row.
// It formats and mounts, so it runs only inside tests/e2e/sandbox-run (see
// bench/provision_bench.sh, which also prints the ratios); elsewhere it
// says so and exits 0.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnProcess.h>

#include "sim/ScriptedScsi.h"
#include "support/ApplianceIdentity.h"
#include "support/PlatformFakes.h"

namespace {

constexpr int kDeviceMiB = 1024;
constexpr int kIterations = 20;

std::string g_work;

std::string Sandbox() {
  const char* marker = ::getenv("PBBA_SANDBOX");
  const char* work = ::getenv("PBBA_SANDBOX_WORK");
  if (marker == nullptr || std::string(marker) != "1" || work == nullptr) return "";
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool rootTmpfs = false, etcOverlay = false;
  while (std::getline(in, line)) {
    const std::string::size_type dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    rootTmpfs |= line.find(" / / ") != std::string::npos && line.compare(dash, 9, " - tmpfs ") == 0;
    etcOverlay |=
        line.find(" /etc ") != std::string::npos && line.compare(dash, 11, " - overlay ") == 0;
  }
  return rootTmpfs && etcOverlay ? work : "";
}

void Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string o, e;
  if (pbba::DefaultCommandRunner()->Run(argv, "", &o, &e) != 0) {
    throw std::runtime_error(pbba::ShellQuote(argv) + ": " + e);
  }
  if (out != nullptr) *out = o;
}

// A loop device over a fresh sparse image of the bench's own; detached (and
// unmounted) on destruction.
class Loop {
 public:
  explicit Loop(const std::string& name, int mib = kDeviceMiB)
      : m_sImage(g_work + "/" + name + ".img") {
    Run({"truncate", "-s", std::to_string(mib) + "M", m_sImage});
    Run({"losetup", "-f", "--show", m_sImage}, &m_sDevice);
    m_sDevice.erase(m_sDevice.find_last_not_of('\n') + 1);
  }
  ~Loop() {
    std::string o, e;
    for (int i = 0; i < 3; ++i) {
      if (pbba::DefaultCommandRunner()->Run({"umount", m_sDevice}, "", &o, &e) != 0) break;
    }
    pbba::DefaultCommandRunner()->Run({"losetup", "-d", m_sDevice}, "", &o, &e);
    std::remove(m_sImage.c_str());
  }
  const std::string& dev() const { return m_sDevice; }
  std::string name() const { return m_sDevice.substr(m_sDevice.rfind('/') + 1); }

 private:
  std::string m_sImage;
  std::string m_sDevice;
};

// One appliance for the whole run: a media configuration, a manager after
// Initialize, and a DDB device so that the disk library can be created.
struct Appliance {
  Appliance()
      : runner(pbba::DefaultCommandRunner()),
        runnerInstalled(&runner),
        identity(&runner, "BENCH-SERIAL"),
        previousScsi(pbba::SetScsiBackend(&scsi)),
        ddb("ddb") {
    pbba::SetRegistryPath(g_work + "/registry.ini");
    pbba::SetMediaConfigLocation("bench", g_work + "/media.db");
    pbba::MediaConfigAdmin admin("bench");
    if (!admin.CreateDatabase() || !admin.SetServerName("bench-vantor") ||
        !admin.AddFerrandNode("bench-node", nullptr)) {
      throw std::runtime_error("media configuration: " + admin.LastError());
    }
    Run({"mkdir", "-p", g_work + "/cfg"});
    manager = std::make_unique<LumoraLinuxStorageManager>(
        g_work + "/cfg/current", g_work + "/cfg/lastknown", g_work + "/cfg/delta",
        g_work + "/cfg/error", STORAGE_TYPE_LUMORA_LINUX);
    manager->Initialize("bench", "bench-node", g_work + "/cfg/mmerror");
    manager->ProcessDDBBlkDev(ddb.dev());
  }
  ~Appliance() {
    manager.reset();
    pbba::SetScsiBackend(previousScsi);
  }

  pbba::test::RecordingCommandRunner runner;
  pbba::test::ScopedCommandRunner runnerInstalled;
  pbba::test::ApplianceIdentity identity;
  pbba::ScriptedScsiBackend scsi;
  pbba::ScsiBackend* previousScsi;
  Loop ddb;
  std::unique_ptr<LumoraLinuxStorageManager> manager;
};

Appliance& TheAppliance() {
  static Appliance appliance;
  return appliance;
}

// The peak RSS of this process from now on: VmHWM starts again from the
// current RSS.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double CpuSeconds(int who) {
  struct rusage u {};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Per-run CPU of the library and of the commands in the timed part of each
// run (between Begin and End), and the peak RSS during the row, as counters.
class Usage {
 public:
  Usage() { ResetPeakRss(); }
  void Begin() {
    m_lib -= CpuSeconds(RUSAGE_SELF);
    m_cmd -= CpuSeconds(RUSAGE_CHILDREN);
  }
  void End() {
    m_lib += CpuSeconds(RUSAGE_SELF);
    m_cmd += CpuSeconds(RUSAGE_CHILDREN);
  }
  void Report(benchmark::State& state) const {
    const double runs = static_cast<double>(state.iterations());
    if (runs <= 0) return;
    state.counters["lib_cpu_ms"] = m_lib * 1e3 / runs;
    state.counters["cmd_cpu_ms"] = m_cmd * 1e3 / runs;
    state.counters["max_rss_kib"] = static_cast<double>(PeakRssKiB());
  }

 private:
  double m_lib = 0;
  double m_cmd = 0;
};

// The staging mount, the final mount and the format, as the library runs
// them for a DataPath device of the default registry.
std::vector<std::string> StagingMount(const Loop& loop) {
  return {"mount",
          "-t",
          "ext4",
          "-o",
          "defaults,nodev,nosuid,noexec",
          loop.dev(),
          "/DiskStorage/" + loop.name() + "_Staging"};
}
std::vector<std::string> StagingUmount(const Loop& loop) {
  return {"umount", "/DiskStorage/" + loop.name() + "_Staging"};
}
std::vector<std::string> FinalMount(const Loop& loop) {
  return {"mount", "-t", "ext4", "-o", "defaults", loop.dev(), "/DiskStorage/" + loop.name()};
}
std::vector<std::string> Mkfs(const Loop& loop) { return {"mkfs", "-t", "ext4", loop.dev()}; }

// The library's mkfs, mount and umount commands since the last ClearCalls,
// against the ones the plain rows run: "" when they agree, else both lists.
std::string CompareCommands(Appliance& a, const std::vector<std::vector<std::string>>& expected) {
  std::string got, want;
  for (const pbba::test::CommandCall& c : a.runner.Calls()) {
    if (pbba::KindOfCommand(c.argv) != pbba::CommandKind::kOther) got += c.commandLine + "\n";
  }
  for (const auto& argv : expected) want += pbba::ShellQuote(argv) + "\n";
  a.runner.ClearCalls();
  return got == want ? "" : "the library ran\n" + got + "the plain commands are\n" + want;
}

// One command through the library's runner, its status ignored (the
// staging mount of a blank device fails).
void RunAnyway(const std::vector<std::string>& argv) {
  std::string o, e;
  pbba::DefaultCommandRunner()->Run(argv, "", &o, &e);
}

void BM_ProcessDataPathBlank(benchmark::State& state) {
  Appliance& a = TheAppliance();
  int n = 0;
  std::string mismatch;
  Usage usage;
  for (auto _ : state) {
    state.PauseTiming();
    auto loop = std::make_unique<Loop>("blank" + std::to_string(n++));
    a.runner.ClearCalls();
    state.ResumeTiming();
    usage.Begin();
    a.manager->ProcessDataPathBlkDev(loop->dev());
    usage.End();
    state.PauseTiming();
    if (mismatch.empty()) {
      mismatch = CompareCommands(a, {StagingMount(*loop), Mkfs(*loop), FinalMount(*loop)});
    }
    loop.reset();
    state.ResumeTiming();
  }
  usage.Report(state);
  if (!mismatch.empty()) state.SkipWithError(mismatch.c_str());
}

void BM_PlainScriptBlank(benchmark::State& state) {
  TheAppliance();
  int n = 0;
  Usage usage;
  for (auto _ : state) {
    state.PauseTiming();
    auto loop = std::make_unique<Loop>("plain" + std::to_string(n++));
    const std::string staging = "/DiskStorage/" + loop->name() + "_Staging";
    const std::string mnt = "/DiskStorage/" + loop->name();
    state.ResumeTiming();
    usage.Begin();
    ::mkdir(staging.c_str(), 0755);
    RunAnyway(StagingMount(*loop));
    Run(Mkfs(*loop));
    ::mkdir(mnt.c_str(), 0755);
    Run(FinalMount(*loop));
    std::ofstream("/etc/fstab", std::ios::app)
        << loop->dev() << "      " << mnt << "      ext4      defaults      0   0\n";
    usage.End();
    state.PauseTiming();
    loop.reset();
    state.ResumeTiming();
  }
  usage.Report(state);
}

void BM_ProcessDataPathStamped(benchmark::State& state) {
  Appliance& a = TheAppliance();
  Loop loop("stamped");
  a.manager->ProcessDataPathBlkDev(loop.dev());
  const std::string mountPath = a.manager->GetDataPathMountPathName(loop.dev());
  std::string mismatch;
  Usage usage;
  for (auto _ : state) {
    state.PauseTiming();
    Run({"umount", mountPath});
    a.runner.ClearCalls();
    state.ResumeTiming();
    usage.Begin();
    a.manager->ProcessDataPathBlkDev(loop.dev());
    usage.End();
    state.PauseTiming();
    if (mismatch.empty()) {
      mismatch = CompareCommands(a, {StagingMount(loop), StagingUmount(loop), FinalMount(loop)});
    }
    state.ResumeTiming();
  }
  usage.Report(state);
  if (!mismatch.empty()) state.SkipWithError(mismatch.c_str());
}

// A formatted, unmounted device and the directories its mounts use.
struct Formatted {
  Formatted() : loop("mounted") {
    Run(Mkfs(loop));
    Run({"mkdir", "-p", "/DiskStorage/" + loop.name(), "/DiskStorage/" + loop.name() + "_Staging"});
  }
  Loop loop;
};

// The commands of a plain script bringing back a formatted device, timed
// together; the final mount is undone between iterations.
void TimePlainCommands(benchmark::State& state,
                       std::vector<std::vector<std::string>> (*commands)(const Loop&)) {
  TheAppliance();
  Formatted f;
  const std::vector<std::vector<std::string>> steps = commands(f.loop);
  Usage usage;
  for (auto _ : state) {
    usage.Begin();
    for (const std::vector<std::string>& step : steps) Run(step);
    usage.End();
    state.PauseTiming();
    Run({"umount", "/DiskStorage/" + f.loop.name()});
    state.ResumeTiming();
  }
  usage.Report(state);
}

void BM_PlainRemount(benchmark::State& state) {
  TimePlainCommands(state, [](const Loop& loop) {
    return std::vector<std::vector<std::string>>{StagingMount(loop), StagingUmount(loop),
                                                 FinalMount(loop)};
  });
}

void BM_PlainMount(benchmark::State& state) {
  TimePlainCommands(state, [](const Loop& loop) {
    return std::vector<std::vector<std::string>>{FinalMount(loop)};
  });
}

// The probe the library runs before formatting a device that did not stage.
void BM_ProbeContent(benchmark::State& state) {
  const bool ext4 = state.range(0) != 0;
  Loop loop(ext4 ? "probe-ext4" : "probe-blank", 256);
  if (ext4) Run({"mkfs", "-t", "ext4", "-q", "-L", "probe", loop.dev()});
  const int fd = ::open(loop.dev().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + loop.dev());
  std::string wrong;
  Usage usage;
  for (auto _ : state) {
    state.PauseTiming();
    ::ioctl(fd, BLKFLSBUF, 0);
    state.ResumeTiming();
    usage.Begin();
    const pbba::BlockDevContent content = pbba::GetBlockDevProbe()->ProbeContent(loop.dev());
    usage.End();
    if (!content.readable || content.type != (ext4 ? "ext4" : "")) {
      wrong = "probe of " + loop.dev() + ": [" + content.type + "] " + content.error;
    }
  }
  ::close(fd);
  usage.Report(state);
  state.SetLabel(ext4 ? "ext4" : "blank");
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

BENCHMARK(BM_ProcessDataPathBlank)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScriptBlank)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessDataPathStamped)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRemount)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMount)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeContent)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  g_work = Sandbox();
  if (g_work.empty()) {
    std::printf(
        "SKIPPED: provision_bench formats loop devices; run it through "
        "bench/provision_bench.sh (inside tests/e2e/sandbox-run)\n");
    return 0;
  }
  g_work += "/provision_bench";
  Run({"mkdir", "-p", g_work});
  // Three rounds of every row, interleaved in random order, unless the
  // command line says otherwise: the load of the machine drifts, and each
  // ratio should compare rows measured side by side.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) {
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data()});
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provision_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
