// A stamp from anywhere: fourteen files with arbitrary bytes (the input cut
// at 0xff bytes) read back exactly as the value forms say, without crashing.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <pbba/linux/LumoraLinuxStorageManager.h>

#include "linux/StampFile.h"
#include "platform/Posix.h"
#include "support/ManagerEnv.h"

namespace {

// Built on the first input and kept for the whole process: the pointer is not deleted, so one
// manager serves each run and no destructor runs at exit.
pbba::test::ManagerEnv& Env() {
  static pbba::test::ManagerEnv* env = new pbba::test::ManagerEnv();
  return *env;
}

// Aborting turns a wrong value into a crash, which is what makes libFuzzer keep the input.
void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "mismatch: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pbba::test::ManagerEnv& env = Env();
  // The environment outlives the run, so its log would otherwise grow with each input.
  env.log.Clear();
  static const std::string mountPath = env.dirs.Join("mnt");
  // The position ties everything together: keys[i], values[i] and present[i] belong to one field,
  // and the checks below use the same numbers. Library type is 7 and library id 8.
  static const std::string keys[] = {sBlkDevMagicStr,
                                     sBlkDevVersion,
                                     sBlkDevName,
                                     sBlkDevType,
                                     sBlkDevMountPath,
                                     sBlkDevBiosSerial,
                                     sBlkDevDiskLibrary,
                                     sBlkDevDiskLibraryType,
                                     sBlkDevDiskLibraryId,
                                     sBlkDevDeviceId,
                                     sBlkDevDeviceControllerId,
                                     sBlkDevZellandId,
                                     sBlkDevVantorName,
                                     sBlkDevFRHostId};
  // Files of the previous input must go, or a shorter input would read fields that it did not
  // supply.
  pbba::test::RemoveTree(mountPath);
  pbba::test::WriteFile(mountPath + "/.ZnrkLumora/.keep", "");

  std::vector<std::string> values(14);
  std::vector<bool> present(14, false);
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  // The test is <= so that an empty input still writes one empty file. For the bytes 'a', 0xff the
  // first value is "a" and start becomes 2, equal to the size, so the second field is present but
  // empty. Bytes after a fourteenth 0xff are dropped.
  for (size_t i = 0; i < 14 && start <= input.size(); ++i) {
    size_t cut = input.find('\xff', start);
    values[i] = input.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    present[i] = true;
    pbba::test::WriteFile(mountPath + "/.ZnrkLumora/" + keys[i], values[i]);
    if (cut == std::string::npos) break;
    start = cut + 1;
  }

  BlkDevInfo info;
  // The result is 0 even when most of the files are absent.
  Check(env->ReadBlkDevInfo("/dev/fuzz", mountPath, info) == 0, "result");
  auto text = [&](size_t i) {
    return present[i] ? pbba::detail::StoredStringForm(values[i]) : std::string();
  };
  auto ulong = [&](size_t i) {
    // Ids are read over the whole unsigned range (an id written from a
    // sign-widened 32-bit value lies above 2^63).
    return present[i] ? static_cast<uint64_t>(strtoull(text(i).c_str(), nullptr, 10)) : 0;
  };
  Check(info.getMagicStr() == text(0), "magic");
  Check(info.getVersion() == (present[1] ? static_cast<uint32_t>(atoi(text(1).c_str())) : 0u),
        "version");
  Check(info.getBlkDevName() == text(2), "name");
  // A missing type file gives BLKDEV_TYPE_INVALID, while a present one goes through atoi even if
  // it holds no number.
  Check(info.getBlkDevType() ==
            (present[3] ? static_cast<BlkDevType>(atoi(text(3).c_str())) : BLKDEV_TYPE_INVALID),
        "type");
  Check(info.getMountPath() == text(4), "mount path");
  Check(info.getBiosSerialNum() == text(5), "serial");
  Check(info.getDiskLibrary() == text(6), "library");
  Check(info.getLibraryType() == ulong(7), "library type");
  Check(info.getLibraryId() == ulong(8), "library id");
  Check(info.getDeviceId() == ulong(9), "device id");
  Check(info.getDeviceControllerId() == ulong(10), "controller id");
  Check(info.getZellandId() == ulong(11), "zelland id");
  Check(info.getVantorName() == text(12), "vantor");
  Check(info.getFRHostId() == ulong(13), "host id");
  return 0;
}
