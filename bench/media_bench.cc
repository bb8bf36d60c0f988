// The media configuration on SQLite: registering a mount path (deconfigure
// pass, volume and device, mount path: one transaction) into libraries that
// already hold 0, 100 and 1000 mount paths; the storage manager's whole
// registration (look for the library, create it when missing, add the path)
// on a fresh configuration and on one whose library exists; and finding
// the appliance's library among 10 and 1000 libraries. The database file
// lives in a temporary directory; log lines go to a discarding sink.
#include <stdlib.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/MediaConfig.h>

#include "platform/mediaconfig/MediaConfigTestHelper.h"
#include "support/TestUtil.h"

namespace {

class DropSink : public pbba::LogSink {
 public:
  void Write(const pbba::LogLine&) override {}
};

const char kInstance[] = "Bench";

struct BenchDb {
  explicit BenchDb(int libraries) : dir("pbba-media-bench") {
    pbba::SetMediaConfigLocation(kInstance, dir.Join("media.db"));
    pbba::MediaConfigTestAdmin admin(kInstance);
    admin.CreateDatabase();
    admin.AddFerrandNode("node1", nullptr);
    for (int i = 1; i < libraries; ++i) {
      pbba::MediaLibraryRecord rec;
      rec.alias = "OtherLibrary_" + std::to_string(i);
      rec.diskArray = true;
      admin.AddLibrary(&rec);
    }
  }
  ~BenchDb() { pbba::SetMediaConfigLocation(kInstance, ""); }
  pbba::test::TempDir dir;
};

void BM_AddMountPath(benchmark::State& state) {
  DropSink sink;
  pbba::SetLogSink(&sink);
  BenchDb db(1);
  LumoraLinuxMMInterface mm(kInstance, "node1", db.dir.Join("err"), 0755);
  mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
  for (int i = 0; i < state.range(0); ++i) {
    mm.AddMountPathToPBBADiskLibrary("/DiskStorage/pre" + std::to_string(i));
  }
  int n = 0;
  for (auto _ : state) {
    mm.AddMountPathToPBBADiskLibrary("/DiskStorage/new" + std::to_string(n++));
  }
  state.SetItemsProcessed(state.iterations());
  pbba::SetLogSink(nullptr);
}
BENCHMARK(BM_AddMountPath)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// As the storage manager registers a DataPath mount path.
void Register(MMInterface& mm, const std::string& mountPath) {
  pbba::MediaRegistration registration(mm);
  if (!mm.PBBADiskLibraryExists()) mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
  mm.AddMountPathToPBBADiskLibrary(mountPath);
}

// range(0): 1 creates the library in every registration (a fresh
// configuration each time), 0 finds it.
void BM_Registration(benchmark::State& state) {
  DropSink sink;
  pbba::SetLogSink(&sink);
  const bool create = state.range(0) != 0;
  std::unique_ptr<BenchDb> db(new BenchDb(1));
  std::unique_ptr<LumoraLinuxMMInterface> mm(
      new LumoraLinuxMMInterface(kInstance, "node1", db->dir.Join("err"), 0755));
  int n = 0;
  for (auto _ : state) {
    if (create) {
      state.PauseTiming();
      mm.reset();
      db.reset();
      db.reset(new BenchDb(1));
      mm.reset(new LumoraLinuxMMInterface(kInstance, "node1", db->dir.Join("err"), 0755));
      state.ResumeTiming();
    }
    Register(*mm, "/DiskStorage/new" + std::to_string(n++));
  }
  state.SetItemsProcessed(state.iterations());
  mm.reset();
  db.reset();
  pbba::SetLogSink(nullptr);
}
BENCHMARK(BM_Registration)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_FindLibrary(benchmark::State& state) {
  DropSink sink;
  pbba::SetLogSink(&sink);
  BenchDb db(static_cast<int>(state.range(0)));
  LumoraLinuxMMInterface mm(kInstance, "node1", db.dir.Join("err"), 0755);
  mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
  for (auto _ : state) {
    benchmark::DoNotOptimize(mm.PBBADiskLibraryExists());
  }
  pbba::SetLogSink(nullptr);
}
BENCHMARK(BM_FindLibrary)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
