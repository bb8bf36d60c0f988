// Fixture of the media suites: a fresh configuration database of the
// backend under test, created with a server name and this appliance's
// Ferrand node, bound to the test instance; log lines in a recording sink;
// an in-memory registry; the process-wide disk library prefix cleared.
#ifndef PBBA_TESTS_MEDIA_MEDIA_FIXTURE_H_
#define PBBA_TESTS_MEDIA_MEDIA_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/foundation/PBBAError.h>
#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/MediaConfig.h>

#include "media/media_test_db.h"
#include "platform/mediaconfig/MediaConfigTestHelper.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {

constexpr char kInstance[] = "Instance007";
constexpr char kNode[] = "node1";
constexpr char kServer[] = "vantor01";

class MediaTest : public ::testing::TestWithParam<std::string> {
 protected:
  MediaTest() : logInstalled(&log), registryInstalled(&registry), dirs("pbba-media-err") {}

  void SetUp() override {
    std::string why;
    bool fatal = false;
    // Without a database, the fatal flag decides whether the test fails or is skipped. Both macros
    // return from SetUp, so nothing below runs with a null db.
    db = MediaTestDb::Make(GetParam(), &why, &fatal);
    if (!db) {
      if (fatal) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Must come before the first use of admin(), which is given just the instance name and finds
    // the database through this override.
    previousLocation = SetMediaConfigLocation(kInstance, db->Location());
    ::sPBBADiskLibPrefix.clear();
    // The tables have to exist before the server name and the node can be stored in them.
    ASSERT_TRUE(admin().CreateDatabase()) << admin().LastError();
    ASSERT_TRUE(admin().SetServerName(kServer)) << admin().LastError();
    ASSERT_TRUE(admin().AddFerrandNode(kNode, &nodeId)) << admin().LastError();
  }

  void TearDown() override {
    // The interface and the admin go first, while the database they use still exists: db is
    // destroyed later, with the fixture.
    iface.reset();
    m_admin.reset();
    // TearDown also runs after a skipped SetUp. In that case no override was set and there is
    // nothing to restore.
    if (db) SetMediaConfigLocation(kInstance, previousLocation);
    ::sPBBADiskLibPrefix.clear();
  }

  MediaConfigTestAdmin& admin() {
    // Created on first use, because the location is not bound yet when the fixture is constructed.
    if (!m_admin) m_admin = std::make_unique<MediaConfigTestAdmin>(kInstance);
    return *m_admin;
  }

  LumoraLinuxMMInterface& Make(const std::string& node = kNode,
                               const std::string& instance = kInstance) {
    // Replaces and destroys the interface of an earlier call, so references returned before become
    // invalid.
    iface = std::make_unique<LumoraLinuxMMInterface>(instance, node, dirs.Join("errors"), 0755);
    return *iface;
  }

  std::vector<MediaMountPathRecord> MountPaths() {
    std::vector<MediaMountPathRecord> out;
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure
    // the caller still gets the vector.
    EXPECT_TRUE(admin().ListMountPaths(&out)) << admin().LastError();
    return out;
  }
  std::vector<MediaLibraryRecord> Libraries() {
    std::vector<MediaLibraryRecord> out;
    EXPECT_TRUE(admin().ListLibraries(&out)) << admin().LastError();
    return out;
  }
  std::vector<MediaDiskVolumeRecord> Volumes() {
    std::vector<MediaDiskVolumeRecord> out;
    EXPECT_TRUE(admin().ListDiskVolumes(&out)) << admin().LastError();
    return out;
  }

  // A database of its own for one case of a table of cases, created with
  // the node, and the instance pointed at it. Null, the failure recorded,
  // when it cannot be made.
  std::unique_ptr<MediaTestDb> FreshDatabase() {
    std::string why;
    bool fatal = false;
    std::unique_ptr<MediaTestDb> fresh = MediaTestDb::Make(GetParam(), &why, &fatal);
    if (!fresh) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    SetMediaConfigLocation(kInstance, fresh->Location());
    MediaConfigTestAdmin setup(kInstance);
    if (!setup.CreateDatabase() || !setup.AddFerrandNode(kNode, nullptr)) {
      ADD_FAILURE() << setup.LastError();
      return nullptr;
    }
    return fresh;
  }

  // A library row written directly, for fixtures the interface would not
  // make itself.
  int64_t SeedLibrary(const std::string& name, const std::string& alias, bool diskArray,
                      int32_t type = 3) {
    MediaLibraryRecord rec;
    rec.name = name;
    rec.alias = alias;
    rec.diskArray = diskArray;
    rec.type = type;
    EXPECT_TRUE(admin().AddLibrary(&rec)) << admin().LastError();
    // AddLibrary fills in the id of the new row, which is why it takes the record by pointer.
    return rec.id;
  }
  int64_t SeedMountPath(int64_t library, const std::string& name, int32_t type, int64_t device) {
    MediaMountPathRecord rec;
    rec.libraryId = library;
    rec.name = name;
    rec.type = type;
    rec.foreignAgentId = device;
    EXPECT_TRUE(admin().AddMountPath(&rec)) << admin().LastError();
    return rec.id;
  }

  // The sink is declared before the object that installs it, so it is destroyed after it. The
  // registry pair below follows the same order.
  RecordingLogSink log;
  ScopedLogSink logInstalled;
  MemoryRegistry registry;
  ScopedRegistry registryInstalled;
  TempDir dirs;
  std::unique_ptr<MediaTestDb> db;
  std::string previousLocation;
  int64_t nodeId = 0;
  std::unique_ptr<LumoraLinuxMMInterface> iface;

 private:
  std::unique_ptr<MediaConfigTestAdmin> m_admin;
};

// What the storage manager does to register a DataPath mount path: find
// the library, create it when missing, add the path, as one registration.
// *created tells whether this call created the library. Throws what the
// interface throws.
inline void RegisterMountPath(MMInterface& mm, const std::string& mountPath,
                              bool* created = nullptr) {
  MediaRegistration registration(mm);
  const bool missing = !mm.PBBADiskLibraryExists();
  if (missing) mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
  mm.AddMountPathToPBBADiskLibrary(mountPath);
  if (created) *created = missing;
}

// The XML text of a record holding these entries, built from the table.
inline std::string ExpectedXml(const std::vector<std::pair<PBBAErrorCodes, std::string>>& entries) {
  // With no entries the result is "<ErrorDesc> </ErrorDesc>", the text of an empty record.
  std::string xml = "<ErrorDesc> ";
  for (const auto& entry : entries) {
    char code[32];
    std::snprintf(code, sizeof(code), "%#x", static_cast<unsigned>(entry.first));
    // The code serves as the index into ErrorTable, so tests state the code and the reason and
    // take the description from the table.
    xml += std::string("<m_iError>") + code + "</m_iError><m_sDesc>" +
           ErrorTable[entry.first].m_sDesc + "</m_sDesc><m_sReason>" + entry.second +
           "</m_sReason>";
  }
  return xml + "</ErrorDesc>";
}

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) {
  // The name becomes part of the test name, so it may contain only letters, digits and
  // underscores.
  return info.param;
}

}  // namespace pbba::test

#endif  // PBBA_TESTS_MEDIA_MEDIA_FIXTURE_H_
