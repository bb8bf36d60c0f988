// Wall time of provisioning against the plain commands it wraps, on loop
// devices over sparse 1 GiB files, side by side in one run:
//   BM_ProcessDataPathBlank   ProcessDataPathBlkDev on a blank device
//                             (staging attempt, probe, mkfs, mount, fstab,
//                             disk library registration, stamp);
//   BM_PlainScriptBlank       mkfs -t ext4, mount, one line appended to fstab;
//   BM_ProcessDataPathStamped ProcessDataPathBlkDev on an unmounted device
//                             carrying a valid stamp (staging mount, stamp
//                             read and validation, unmount, mount, fstab check);
//   BM_PlainMount             mount of the same kind of device.
// It formats and mounts, so it runs only inside tests/e2e/sandbox-run (see
// bench/provision_bench.sh, which also prints the two ratios); elsewhere it
// says so and exits 0.
#include <stdlib.h>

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
  explicit Loop(const std::string& name) : m_sImage(g_work + "/" + name + ".img") {
    Run({"truncate", "-s", std::to_string(kDeviceMiB) + "M", m_sImage});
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

void BM_ProcessDataPathBlank(benchmark::State& state) {
  Appliance& a = TheAppliance();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto loop = std::make_unique<Loop>("blank" + std::to_string(n++));
    state.ResumeTiming();
    a.manager->ProcessDataPathBlkDev(loop->dev());
    state.PauseTiming();
    loop.reset();
    state.ResumeTiming();
  }
}

void BM_PlainScriptBlank(benchmark::State& state) {
  TheAppliance();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto loop = std::make_unique<Loop>("plain" + std::to_string(n++));
    const std::string mnt = "/DiskStorage/plain_" + loop->name();
    state.ResumeTiming();
    Run({"/bin/sh", "-c",
         "mkfs -t ext4 -q \"$1\" </dev/null && mkdir -p \"$2\" && mount -t ext4 \"$1\" \"$2\" && "
         "echo \"$1 $2 ext4 defaults 0 0\" >>/etc/fstab",
         "sh", loop->dev(), mnt});
    state.PauseTiming();
    loop.reset();
    state.ResumeTiming();
  }
}

void BM_ProcessDataPathStamped(benchmark::State& state) {
  Appliance& a = TheAppliance();
  Loop loop("stamped");
  a.manager->ProcessDataPathBlkDev(loop.dev());
  const std::string mountPath = a.manager->GetDataPathMountPathName(loop.dev());
  for (auto _ : state) {
    state.PauseTiming();
    Run({"umount", mountPath});
    state.ResumeTiming();
    a.manager->ProcessDataPathBlkDev(loop.dev());
  }
  if (a.runner.Calls().empty()) state.SkipWithError("no commands recorded");
}

void BM_PlainMount(benchmark::State& state) {
  TheAppliance();
  Loop loop("mounted");
  Run({"mkfs", "-t", "ext4", "-q", loop.dev()});
  const std::string mnt = "/DiskStorage/plain_" + loop.name();
  Run({"mkdir", "-p", mnt});
  for (auto _ : state) {
    Run({"mount", "-t", "ext4", loop.dev(), mnt});
    state.PauseTiming();
    Run({"umount", mnt});
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ProcessDataPathBlank)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScriptBlank)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessDataPathStamped)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMount)->Iterations(kIterations)->Unit(benchmark::kMillisecond);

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
  benchmark::Initialize(&argc, argv);
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provision_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
