// Provisions an appliance's storage the way its set-up tool does: one DDB
// device, then DataPath devices, each recognised by its stamp when it was
// provisioned before and formatted only when it carries no usable file
// system.
//
//   provision_example NODE DDB_DEVICE DATAPATH_DEVICE...
//
// It erases blank or foreign devices you name: run it only on disks you
// mean to give the appliance. Without arguments it prints this usage.
#include <cstdio>
#include <list>
#include <string>

#include <pbba/pbba.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NODE DDB_DEVICE DATAPATH_DEVICE...\n", argv[0]);
    return 2;
  }
  const std::string state = "/var/lib/pbba/config/";
  try {
    LumoraLinuxStorageManager manager(state + "current", state + "last_known", state + "delta",
                                      "/var/lib/pbba/errors", STORAGE_TYPE_LUMORA_LINUX);
    manager.Initialize("", argv[1], "/var/lib/pbba/errors");

    std::list<std::string> disks;
    manager.GetNewDisks(disks);
    for (std::string& disk : disks) {
      std::printf("new disk %s: ssd %d, in a volume %d, system mount %d\n", disk.c_str(),
                  manager.IsSSDDisk(disk), manager.IsPartOfVolume(disk),
                  manager.ContainsSystemMountPath(disk));
    }

    manager.ProcessDDBBlkDev(argv[2]);
    for (int i = 3; i < argc; ++i) manager.ProcessDataPathBlkDev(argv[i]);
  } catch (const ZnException& e) {
    std::fprintf(stderr, "%s failed: %s\n", e.getFunction().c_str(), e.getMessage().c_str());
    return 1;
  }
  return 0;
}
