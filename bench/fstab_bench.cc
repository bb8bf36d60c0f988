// One /etc/fstab update (UpdateSystemConfigFiles) as the file grows: the
// table holds N entries (1, 50, 100), each naming a block device node of its
// own, and every run moves the last device's entry between two mount paths,
// so each one reads, rewrites and replaces the whole file. Alongside:
//   BM_FstabUnchanged  the same table with the device's entry already in
//                      place (read, compare, nothing written);
//   BM_ReplaceOnly     the checked write of the same text alone (temporary,
//                      fsync, rename, directory fsync), the floor of a
//                      rewrite;
//   BM_ReplaceOnDisk   the same on the disk of the work directory, where
//                      fsync costs what it costs on a machine's own /etc.
// The nodes are made with mknod in a directory of the bench's own, so every
// entry costs what a real device's would (its number is looked up) without
// any device behind it. It rewrites /etc/fstab, so it runs only inside
// tests/e2e/sandbox-run; elsewhere it says so and exits 0.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>

#include "linux/FstabFile.h"
#include "platform/ReplaceFile.h"

namespace {

std::string g_work;

bool InSandbox() {
  const char* marker = ::getenv("PBBA_SANDBOX");
  const char* work = ::getenv("PBBA_SANDBOX_WORK");
  if (marker == nullptr || std::string(marker) != "1" || work == nullptr) return false;
  // The sandbox's /etc is an overlay; the host's never is.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::string::size_type dash = line.find(" - ");
    if (dash != std::string::npos && line.find(" /etc ") != std::string::npos &&
        line.compare(dash, 11, " - overlay ") == 0) {
      g_work = work;
      return true;
    }
  }
  return false;
}

std::string Node(int i) { return g_work + "/fstab_bench/dev" + std::to_string(i); }

void MakeNodes(int count) {
  ::mkdir((g_work + "/fstab_bench").c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (::stat(Node(i).c_str(), &st) == 0) continue;
    if (::mknod(Node(i).c_str(), S_IFBLK | 0600, makedev(7, 200 + i)) != 0) {
      throw std::runtime_error("mknod " + Node(i));
    }
  }
}

// N entries in the layout the library writes, the last one for Node(n - 1)
// at /DiskStorage/a.
std::string Table(int n) {
  std::string text = pbba::detail::kFstabHeader;
  for (int i = 0; i < n; ++i) {
    const std::string mountPoint =
        i == n - 1 ? std::string("/DiskStorage/a") : "/DiskStorage/d" + std::to_string(i);
    text += pbba::detail::FstabLine(Node(i), mountPoint, "ext4",
                                    "defaults,nofail,x-systemd.device-timeout=30s", false);
  }
  return text;
}

void WriteFstab(const std::string& text) {
  std::ofstream out("/etc/fstab", std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write /etc/fstab");
}

LumoraLinuxStorageManager& Manager() {
  static LumoraLinuxStorageManager manager(
      g_work + "/fstab_bench/current", g_work + "/fstab_bench/lastknown",
      g_work + "/fstab_bench/delta", g_work + "/fstab_bench/error", STORAGE_TYPE_LUMORA_LINUX);
  return manager;
}

void BM_FstabUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MakeNodes(n);
  WriteFstab(Table(n));
  const std::string device = Node(n - 1);
  const std::string paths[] = {"/DiskStorage/b", "/DiskStorage/a"};
  std::list<std::string> args = {"defaults", "nofail", "x-systemd.device-timeout=30s"};
  size_t run = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Manager().UpdateSystemConfigFiles(device, paths[run++ % 2], "ext4", args));
  }
}
BENCHMARK(BM_FstabUpdate)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_FstabUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MakeNodes(n);
  WriteFstab(Table(n));
  const std::string device = Node(n - 1);
  std::list<std::string> args = {"defaults", "nofail", "x-systemd.device-timeout=30s"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Manager().UpdateSystemConfigFiles(device, "/DiskStorage/a", "ext4", args));
  }
}
BENCHMARK(BM_FstabUnchanged)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// The replacement as an fstab update makes it.
int ReplaceAsFstab(const std::string& path, const std::string& text,
                   std::string* syncLater = nullptr) {
  pbba::detail::FileReplacement how;
  how.link = pbba::detail::LinkAtTarget::kFollow;
  how.sync = true;
  how.syncLater = syncLater;
  how.rewriteInPlace = true;
  return pbba::detail::ReplaceFile(path, text, how);
}

void BM_ReplaceOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MakeNodes(n);
  const std::string text = Table(n);
  for (auto _ : state) {
    if (ReplaceAsFstab("/etc/fstab", text) != 0) {
      state.SkipWithError("replace failed");
      break;
    }
  }
}
BENCHMARK(BM_ReplaceOnly)->Arg(1)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// The checked write of the same text to a file on the disk the bench's work
// directory is on (the sandbox's /etc is an overlay on tmpfs, where fsync
// costs nothing), with the directory's fsync, made after the lock is
// released, counted apart as dir_sync_us.
void BM_ReplaceOnDisk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MakeNodes(n);
  const std::string text = Table(n);
  const std::string path = g_work + "/fstab_bench/fstab";
  double dirSync = 0;
  for (auto _ : state) {
    std::string directory;
    if (ReplaceAsFstab(path, text, &directory) != 0) {
      state.SkipWithError("replace failed");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    pbba::detail::SyncDirectory(directory);
    dirSync +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  if (state.iterations() > 0) {
    state.counters["dir_sync_us"] = dirSync / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_ReplaceOnDisk)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!InSandbox()) {
    std::printf("SKIPPED: fstab_bench rewrites /etc/fstab; run it inside tests/e2e/sandbox-run\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fstab_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
