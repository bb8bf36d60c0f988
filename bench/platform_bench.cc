// Cost of the platform layer's hot paths against the plain C library:
// starting a program with captured output, and writing a log line.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZnProcess.h>

#include "support/TestUtil.h"

namespace {

void BM_RunArgv(benchmark::State& state) {
  std::string out, err;
  for (auto _ : state) benchmark::DoNotOptimize(ZnProcess::run({"true"}, &out, &err));
}
BENCHMARK(BM_RunArgv)->Unit(benchmark::kMicrosecond);

void BM_SystemShell(benchmark::State& state) {
  std::string out, err;
  for (auto _ : state) benchmark::DoNotOptimize(ZnProcess::system("true", &out, &err, 0, false));
}
BENCHMARK(BM_SystemShell)->Unit(benchmark::kMicrosecond);

// The C library's system(3): a shell, no capture. The baseline for the two above.
void BM_LibcSystem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::system("true"));
}
BENCHMARK(BM_LibcSystem)->Unit(benchmark::kMicrosecond);

// 8 MiB through cat and back, both directions at once.
void BM_RunCatLarge(benchmark::State& state) {
  std::string input(8 << 20, 'x'), out, err;
  for (auto _ : state) benchmark::DoNotOptimize(ZnProcess::run({"cat"}, &out, &err, input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_RunCatLarge)->Unit(benchmark::kMillisecond);

void BM_LogLineToFile(benchmark::State& state) {
  pbba::test::TempDir dir("pbba-bench");
  pbba::test::ScopedEnv env("PBBA_LOG_DIR", dir.path());
  EvDebug log;
  log.initialize(nullptr, EvDebug::getLogId("BENCH"), 0, false, "");
  log.setLogFileSize(10);
  log.setMaxVersion(10);
  for (auto _ : state) {
    log.DebugLvl("StorageManager::Initialize", 0, "Disk [%s] mount path [%s] backing device [%s]",
                 "/dev/sdc", "/DiskStorage/sdc", "/dev/sdc");
  }
}
BENCHMARK(BM_LogLineToFile);

// fprintf + fflush of the same text: what a hand-written log would cost.
void BM_FprintfFlush(benchmark::State& state) {
  pbba::test::TempDir dir("pbba-bench");
  FILE* file = fopen((dir.path() + "/plain.log").c_str(), "a");
  for (auto _ : state) {
    fprintf(file, "%s [%d] [L0] %s: Disk [%s] mount path [%s] backing device [%s]\n",
            "2026-12-18 10:24:15.123456", 1, "StorageManager::Initialize", "/dev/sdc",
            "/DiskStorage/sdc", "/dev/sdc");
    fflush(file);
  }
  fclose(file);
}
BENCHMARK(BM_FprintfFlush);

}  // namespace

BENCHMARK_MAIN();
