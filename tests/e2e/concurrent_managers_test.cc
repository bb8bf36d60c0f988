// Several storage managers of one appliance, each on its own thread and
// sharing one discovery, provision their own DataPath device at the same time
// over one set of configuration directories and one media configuration,
// after the DDB device was provisioned first. Runs inside the sandbox with the simulated
// appliance's discovery; the ThreadSanitizer build (scripts/test-tsan) runs it to find data races
// between the managers.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZnException.h>

#include "e2e/harness.h"
#include "sim/Appliance.h"
#include "support/TestUtil.h"

namespace {

constexpr int kThreads = 8;
const char kInstance[] = "threads";
const char kNode[] = "threads-node";
const char kServer[] = "threads-vantor";
const char kLibrary[] = "LumoraDiskLibrary_threads-node";

std::string Base(const std::string& dev) { return dev.substr(dev.rfind('/') + 1); }

// Lets every thread start its work at the same moment.
class StartGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bOpen; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bOpen = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

class ConcurrentManagersE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    work_ = NewTempDir("threads");
    cfg_ = work_ + "/cfg";
    ASSERT_EQ(mkdir(cfg_.c_str(), 0755), 0);
    pbba::SetMediaConfigLocation(kInstance, work_ + "/media.db");
    pbba::MediaConfigAdmin admin(kInstance);
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    ASSERT_TRUE(admin.SetServerName(kServer)) << admin.LastError();
    ASSERT_TRUE(admin.AddFerrandNode(kNode, &nodeId_)) << admin.LastError();
    appliance_ = pbba::sim::Appliance::generate(4, 1);
    appliance_->install();
    active_ = true;
  }

  void TearDown() override {
    if (active_) {
      appliance_.reset();
      pbba::SetMediaConfigLocation(kInstance, "");
    }
    SandboxTest::TearDown();
  }

  // The run's first manager, which discovers the appliance, or (given it)
  // one more manager sharing that discovery.
  std::unique_ptr<LumoraLinuxStorageManager> NewManager(StorageManager* discovered = nullptr) {
    auto manager = discovered == nullptr
                       ? std::make_unique<LumoraLinuxStorageManager>(
                             cfg_ + "/current", cfg_ + "/lastknown", cfg_ + "/delta",
                             cfg_ + "/error", STORAGE_TYPE_LUMORA_LINUX)
                       : std::make_unique<LumoraLinuxStorageManager>(*discovered, cfg_ + "/error");
    if (manager->Initialize(kInstance, kNode, cfg_ + "/mmerror") != 0) return nullptr;
    return manager;
  }

  // Lines of /etc/fstab whose device is device and whose mount point is
  // mountPath; a line with one of them but not the other is a failure.
  static int FstabLinesOf(const std::string& fstab, const std::string& device,
                          const std::string& mountPath) {
    int count = 0;
    std::istringstream in(fstab);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string source, target;
      fields >> source >> target;
      if (source == device && target == mountPath) {
        ++count;
      } else if (source == device || target == mountPath) {
        ADD_FAILURE() << "another line for " << device << ": " << line;
      }
    }
    return count;
  }

  bool active_ = false;
  std::string work_, cfg_;
  int64_t nodeId_ = 0;
  std::unique_ptr<pbba::sim::Appliance> appliance_;
};

// Each thread's own manager provisions its own device; one device that cannot
// be provisioned fails alone. Afterwards every device has one fstab line, one
// registration and a stamp that names it.
TEST_F(ConcurrentManagersE2E, ManagersOnThreadsProvisionTheirOwnDevices) {
  const std::string ddb = NewLoopDevice(64);
  std::vector<std::string> devices;
  for (int i = 0; i < kThreads; ++i) devices.push_back(NewLoopDevice(64));
  ASSERT_FALSE(ddb.empty());
  for (const std::string& dev : devices) ASSERT_FALSE(dev.empty());
  // The odd one out: no such device, so it cannot be staged, probed or formatted.
  const std::string missing = "/dev/pbba-no-such-device";

  // The DDB device first, by the manager that discovers the appliance.
  std::unique_ptr<LumoraLinuxStorageManager> first = NewManager();
  ASSERT_NE(first, nullptr);
  pbba::ProvisioningPlan ddbPlan = first->PlanProvisioning(ddb, BLKDEV_TYPE_DDB);
  ASSERT_TRUE(ddbPlan.format) << ddbPlan.formatReason;
  ASSERT_EQ(first->ExecutePlan(ddbPlan), 0) << first->GetLastError();
  const std::string ddbMountPath = "/DDBStorage/" + Base(ddb);
  ASSERT_TRUE(pbba::e2e::IsMountPoint(ddbMountPath));

  std::vector<std::string> all = devices;
  all.push_back(missing);
  std::vector<std::string> failures(all.size());
  std::vector<int> results(all.size(), -1);
  StartGate gate;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i) {
    threads.emplace_back([&, i] {
      gate.Wait();
      try {
        std::unique_ptr<LumoraLinuxStorageManager> manager = NewManager(first.get());
        if (manager == nullptr) {
          failures[i] = "Initialize failed";
          return;
        }
        pbba::ProvisioningPlan plan = manager->PlanProvisioning(all[i], BLKDEV_TYPE_DATAPATH);
        plan.ddbMountPath = ddbMountPath;
        results[i] = manager->ExecutePlan(plan);
      } catch (const ZnException& e) {
        failures[i] = e.getMessage();
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  gate.Open();
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(results[i], 0) << devices[i] << ": " << failures[i];
  }
  EXPECT_NE(results.back(), 0) << "provisioning " << missing << " did not fail";
  EXPECT_NE(failures.back().find(missing), std::string::npos) << failures.back();

  const std::string fstab = ReadFstab();
  EXPECT_EQ(FstabLinesOf(fstab, ddb, ddbMountPath), 1) << fstab;
  for (const std::string& dev : devices) {
    EXPECT_EQ(FstabLinesOf(fstab, dev, "/DiskStorage/" + Base(dev)), 1) << fstab;
  }
  EXPECT_EQ(FstabLinesOf(fstab, missing, "/DiskStorage/" + Base(missing)), 0) << fstab;

  pbba::MediaConfigAdmin admin(kInstance);
  std::vector<pbba::MediaLibraryRecord> libraries;
  std::vector<pbba::MediaMountPathRecord> paths;
  std::vector<pbba::MediaDiskVolumeRecord> volumes;
  ASSERT_TRUE(admin.ListLibraries(&libraries)) << admin.LastError();
  ASSERT_TRUE(admin.ListMountPaths(&paths)) << admin.LastError();
  ASSERT_TRUE(admin.ListDiskVolumes(&volumes)) << admin.LastError();
  ASSERT_EQ(libraries.size(), 1u);
  const pbba::MediaLibraryRecord& library = libraries[0];
  EXPECT_EQ(library.alias, kLibrary);
  EXPECT_EQ(library.dedupLocation, ddbMountPath);
  EXPECT_EQ(paths.size(), devices.size());
  EXPECT_EQ(volumes.size(), devices.size());

  for (const std::string& dev : devices) {
    SCOPED_TRACE(dev);
    const std::string mountPath = "/DiskStorage/" + Base(dev);
    EXPECT_TRUE(pbba::e2e::IsMountPoint(mountPath));
    std::vector<const pbba::MediaMountPathRecord*> matches;
    for (const auto& p : paths) {
      if (p.name == mountPath) matches.push_back(&p);
    }
    ASSERT_EQ(matches.size(), 1u);
    const pbba::MediaMountPathRecord& path = *matches[0];
    EXPECT_EQ(path.libraryId, library.id);
    std::vector<const pbba::MediaDiskVolumeRecord*> owned;
    for (const auto& v : volumes) {
      if (v.volumePath == mountPath) owned.push_back(&v);
    }
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0]->nodeId, nodeId_);
    EXPECT_EQ(owned[0]->deviceId, path.foreignAgentId);

    const std::string stamp = mountPath + "/.ZnrkLumora/";
    EXPECT_EQ(pbba::test::ReadFile(stamp + "MountPath"), mountPath);
    EXPECT_EQ(pbba::test::ReadFile(stamp + "DiskLibrary"), library.alias);
    EXPECT_EQ(pbba::test::ReadFile(stamp + "LibraryId"), std::to_string(library.id));
    EXPECT_EQ(pbba::test::ReadFile(stamp + "DeviceId"), std::to_string(path.foreignAgentId));
    EXPECT_EQ(pbba::test::ReadFile(stamp + "DeviceControllerId"), std::to_string(owned[0]->id));
    EXPECT_EQ(pbba::test::ReadFile(stamp + "FRHostId"), std::to_string(nodeId_));
    EXPECT_EQ(pbba::test::ReadFile(stamp + "Vantor"), kServer);
  }
}

}  // namespace
