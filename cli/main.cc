// pbba: a thin command-line shell over the storage-provisioning library.
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <pbba/foundation/Version.h>
#include <pbba/linux/DeviceNaming.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include "cli/Cli.h"
#include "cli/ProvisionMany.h"
#include "cli/Session.h"
#include "cli/Usage.h"

namespace {

const char kFooter[] =
    R"(Exit status: 0 success; 1 the operation failed (its error record is printed:
code, description, reason of every entry, oldest first) or a format was not
confirmed; 2 the command line is wrong; 3 (activate) a device was refused,
is missing or is a copy; 4 (provision of many devices) some devices failed,
the others are provisioned.

Output: aligned tables by default; --json prints one JSON document on standard
output (progress lines then go to standard error). A provisioning prints one
progress line per step as it happens: staging, unmount, format, mount, fstab,
register, stamp.

Safety: provision formats a device only when its plan says so; it then shows
what the device holds now (file system type and label) and asks on a terminal,
or needs --yes when standard input is not a terminal. Only discover writes the
configuration directories; the other commands use a scratch copy.

Registry (INI file, section [Ferrand]; --registry FILE, else $PBBA_REGISTRY,
else /etc/pbba/registry.ini):
  sLumoraFileSystem                   file system of both roles      (ext4)
  sLumoraDDBFileSystemArguments       DDB mount options              (defaults)
  sLumoraDataPathFileSystemArguments  DataPath mount options         (defaults)
  sLumoraRecoverFileSystem            recovery file system           (ext4)
  sLumoraRecoverFileSystemArguments   recovery mount options         (defaults)
  sLumoraDiskLibraryPrefix            disk library name prefix       (LumoraDiskLibrary)
Logs: $PBBA_LOG_DIR, else /var/log/pbba (ZNPBBA.<pid>.log).)";

int Main(int argc, char** argv) {
  using namespace pbba::cli;
  GlobalOptions g;
  CLI::App app{
      "pbba - provision the storage of a backup appliance: discover disks and volumes,\n"
      "stage, format, mount, enter in /etc/fstab, register and stamp DDB and DataPath\n"
      "block devices, and recognise devices stamped earlier.",
      "pbba"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(34);
  app.set_version_flag("--version", std::string("pbba ") + pbba::LibraryVersion(),
                       "print the library's version and exit");

  app.add_option("--current", g.currentDir, "current storage configuration directory")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--last-known", g.lastKnownDir, "last known storage configuration directory")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--delta", g.deltaDir, "delta directory (lists of what changed)")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--error-dir", g.errorDir, "error information directory")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--instance", g.instance,
                 "media-configuration instance (default: the default instance)")
      ->type_name("NAME");
  app.add_option("--node", g.nodeName, "Ferrand node name of this appliance (default: host name)")
      ->type_name("NAME");
  app.add_option("--registry", g.registry, "platform registry file (INI)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  app.add_option("--simulate", g.simulate,
                 "run against the simulated appliance described by this JSON file")
      ->type_name("APPLIANCE.json");
  app.add_option("--media-db", g.mediaDb,
                 "media configuration database of the instance: a SQLite file, or a "
                 "PostgreSQL database as a postgresql:// URI or libpq key=value string "
                 "(default: registry section [MediaConfig], key = instance, else "
                 "/var/lib/pbba/<instance>/media.db)")
      ->type_name("FILE|URI");
  app.add_flag("--json", g.json, "print JSON instead of tables");
  auto* verboseFlag =
      app.add_flag("-v,--verbose", g.verbosity,
                   "show every step, the checks included; twice (-vv): also echo the library's "
                   "log lines to standard error");
  app.add_flag("-q,--quiet", g.quiet, "print only errors and the result, no progress lines")
      ->excludes(verboseFlag);

  bool accept = false;
  auto* discover = app.add_subcommand(
      "discover",
      "discover disks and volumes, write the current configuration, compare it with the last "
      "known one and print the new disks and volumes and the other delta lists, each disk with "
      "its SSD, in-volume and system-mount flags");
  discover->add_flag("--accept", accept,
                     "afterwards make the current configuration the last known one");
  discover->footer("Example:\n  pbba discover --accept");

  DeviceOptions dev;
  auto addDeviceOptions = [&dev](CLI::App* cmd) {
    cmd->add_option("DEVICE", dev.device, "block device path, e.g. /dev/sdc")
        ->type_name("")
        ->required();
    cmd->add_option("--role", dev.role, "ddb or datapath")
        ->type_name("ROLE")
        ->required()
        ->check(CLI::IsMember({"ddb", "datapath"}));
  };
  auto* plan = app.add_subcommand(
      "plan",
      "stage the device and check its stamp, then print what provisioning would do (format? "
      "register? stamp?) and why; changes nothing but the staging mount it reports");
  addDeviceOptions(plan);
  plan->footer("Example:\n  pbba plan /dev/sdc --role datapath");
  auto* provision = app.add_subcommand(
      "provision",
      "stage, then format (only when the plan says so, after confirmation), mount, enter in "
      "/etc/fstab, register (DataPath) and stamp the device, printing each step; many devices "
      "are provisioned in parallel, DDB devices first, one report each");
  ManyOptions many;
  bool jobsGiven = false;
  provision->add_option("DEVICE", many.devices, "block device paths, e.g. /dev/sdc")->type_name("");
  provision->add_option("--role", many.role, "ddb or datapath: the role of every DEVICE")
      ->type_name("ROLE")
      ->check(CLI::IsMember({"ddb", "datapath"}));
  std::string ddbDevice;
  provision->add_option("--ddb", ddbDevice, "the DDB device, provisioned before the others")
      ->type_name("DEVICE");
  provision->add_flag("--all-new", many.allNew,
                      "also every new disk and volume of the delta (pbba discover), with --role; "
                      "volume members and mounted disks are left out");
  provision
      ->add_option_function<int>(
          "-j,--jobs",
          [&](const int& n) {
            many.jobs = n;
            jobsGiven = true;
          },
          "devices provisioned at the same time (default: the number of CPUs)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  provision->add_flag("-y,--yes", many.yes,
                      "format without asking when the plan says so and the device is blank");
  provision->add_flag("--wipe", many.wipe,
                      "format without asking even a device that holds data (a file system, a "
                      "partition table, RAID or LVM signatures); implies --yes");
  provision->footer(
      "Exit status 1 also when a format was not confirmed; with many devices, 1 when every "
      "device failed and 4 when some failed (the report names them).\nExamples:\n"
      "  pbba provision /dev/sdb --role ddb --yes\n"
      "  pbba provision --ddb /dev/sdb --all-new --role datapath --jobs 8 --yes");

  std::string device;
  auto* mountStamped = app.add_subcommand(
      "mount-stamped",
      "stage the device, read its stamp and, when it validates against this appliance, mount "
      "it at the proper path of the stamp's role (never formats)");
  mountStamped->add_option("DEVICE", device, "block device path")->required();
  mountStamped->footer("Example:\n  pbba mount-stamped /dev/sdc");

  ActivateOptions activateOptions;
  auto* activate = app.add_subcommand(
      "activate",
      "at boot: discover into a fresh current configuration, then bring back every device "
      "holding a stamp of this appliance (DDB devices first) at its mount path, and report "
      "what was done to each and what changed; never formats; exit status 3 when a device was "
      "refused or is missing");
  activate
      ->add_option("--wait", activateOptions.waitSeconds,
                   "seconds to wait for expected devices and multipath maps that are late "
                   "(default: registry sLumoraActivationWaitSeconds, else 60)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 3600));
  activate->add_option("DEVICE", activateOptions.devices,
                       "only these devices (default: every disk and volume discovered)");
  activate
      ->add_option("-j,--jobs", activateOptions.jobs,
                   "devices brought back at the same time, DDB devices first (default: the "
                   "number of CPUs)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  activate->footer("Example:\n  pbba activate --wait 30 --jobs 8");

  RetireCommandOptions retireOptions;
  auto* retire = app.add_subcommand(
      "retire",
      "take a device out of service for good, keeping its data: remove its mount path from the "
      "disk library (DataPath), its /etc/fstab line, unmount it and mark it retired so that "
      "activate never brings it back; with --missing, forget a device that is gone; asks first");
  retire
      ->add_option("TARGET", retireOptions.target,
                   "the device, or its mount path (/DiskStorage/NAME, /DDBStorage/NAME)")
      ->type_name("DEVICE|MOUNTPATH")
      ->required();
  retire->add_flag("--missing", retireOptions.missing,
                   "the device is gone for good: only deregister it and remove its /etc/fstab "
                   "line");
  retire->add_flag("-y,--yes", retireOptions.yes, "do not ask");
  retire->footer(
      "A DDB device is refused while DataPath mount paths are registered. A retired device is "
      "provisioned again only with pbba provision --wipe.\nExamples:\n"
      "  pbba retire /DiskStorage/sdc --yes\n"
      "  pbba retire --missing /DiskStorage/sdd --yes");

  auto* statusCmd = app.add_subcommand(
      "status",
      "every device this appliance provisioned (mounted stamps, /etc/fstab, media "
      "configuration): where it is mounted or that it is missing, use, role, stamp, "
      "registration, multipath paths; exit status 3 when anything disagrees");
  statusCmd->footer("Example:\n  pbba --json status");

  std::string mountPath;
  auto* stamp = app.add_subcommand("stamp", "block device stamps");
  stamp->footer("Example:\n  pbba stamp show /DiskStorage/sdc");
  stamp->require_subcommand(1);
  stamp->fallthrough();
  auto* stampShow =
      stamp->add_subcommand("show", "print the stamp of the file system mounted at MOUNTPATH");
  stampShow->add_option("MOUNTPATH", mountPath, "mount path, e.g. /DiskStorage/sdc")->required();
  stampShow->footer("Example:\n  pbba stamp show /DiskStorage/sdc");

  std::string name;
  auto* media = app.add_subcommand(
      "media",
      "the media configuration of the instance: a SQLite file, or a PostgreSQL database named "
      "by --media-db or the registry's [MediaConfig] section");
  media->footer(
      "Example (once per appliance, before the first DataPath device):\n"
      "  pbba media init && pbba media server media.example.net && pbba media add-node node1");
  media->require_subcommand(1);
  media->fallthrough();
  auto* mediaInit = media->add_subcommand("init", "create the database (idempotent)");
  mediaInit->footer("Example:\n  pbba media init");
  auto* mediaServer =
      media->add_subcommand("server", "set the name of the media management server (Vantor)");
  mediaServer->add_option("NAME", name, "server name")->required();
  mediaServer->footer("Example:\n  pbba media server media.example.net");
  auto* mediaAddNode = media->add_subcommand("add-node", "add a Ferrand node");
  mediaAddNode->add_option("NAME", name, "node name")->required();
  mediaAddNode->footer("Example:\n  pbba media add-node \"$(hostname)\"");
  auto* mediaShow =
      media->add_subcommand("show", "print the server, nodes, disk libraries and mount paths");
  mediaShow->footer("Example:\n  pbba --json media show");

  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string unknown = UnknownCommand(app, args);
    if (!unknown.empty()) return UsageError(WantsJson(args), unknown);
    if (WantsJson(args)) return UsageError(true, e.what());
    app.exit(e);
    return kExitUsage;
  }
  g.verbose = g.verbosity >= 2;

  // The commands that look at or change block devices need root; say so
  // before the library fails somewhere on the way.
  if (geteuid() != 0) {
    std::string why;
    if (*plan || *provision || *mountStamped || *activate || *retire) {
      why = "it mounts the device";
    } else if (*discover && g.simulate.empty()) {
      why = "it reads the disks' SCSI identity and the BIOS serial number";
    } else if (*statusCmd && g.simulate.empty()) {
      why = "it reads the disks' SCSI identity and the stamps of the mounted devices";
    }
    if (!why.empty()) {
      const std::string command = app.get_subcommands().front()->get_name();
      return Fail(g, command + " needs root (" + why + "); run it as root, e.g. sudo pbba " +
                         command + " ...");
    }
  }
  // One device alone is the single provisioning, asking on a terminal;
  // more, --ddb, --all-new or --jobs go to the parallel one.
  bool provisionMany = false;
  if (*provision) {
    if (!ddbDevice.empty()) many.ddb.push_back(ddbDevice);
    if (many.devices.empty() && many.ddb.empty() && !many.allNew) {
      return UsageError(WantsJson(args), "provision: give a DEVICE, --ddb DEVICE or --all-new");
    }
    if (many.role.empty() && (!many.devices.empty() || many.allNew)) {
      return UsageError(WantsJson(args), "provision: --role is required");
    }
    provisionMany = many.devices.size() != 1 || !many.ddb.empty() || many.allNew || jobsGiven;
    if (!provisionMany) {
      dev.device = many.devices.front();
      dev.role = many.role;
      dev.yes = many.yes;
      dev.wipe = many.wipe;
    }
  }
  if (!ApplyGlobalOptions(g)) return kExitFailed;
  // The set-up path names a new device so that its mount path, fstab line
  // and stamp survive renumbering (registry sLumoraDeviceNaming). A device
  // that already holds the appliance's file system keeps the name given:
  // its stamp and registration may name it so (pbba activate moves its
  // fstab line to the stable name).
  if (*plan || (*provision && !provisionMany)) {
    ZNPlatformInfo registry;
    std::string fileSystem;
    if (registry.getString("Ferrand", "sLumoraFileSystem", &fileSystem) == 0 ||
        fileSystem.empty()) {
      fileSystem = "ext4";
    }
    const pbba::BlockDevContent content = pbba::GetBlockDevProbe()->ProbeContent(dev.device);
    if (!content.readable || content.type != fileSystem) {
      dev.device = pbba::ProvisioningDeviceName(dev.device);
    }
  }
  int status = kExitUsage;
  if (*discover) {
    status = RunDiscover(g, accept);
  } else if (*plan) {
    status = RunPlan(g, dev);
  } else if (*provision && provisionMany) {
    status = RunProvisionMany(g, many);
  } else if (*provision) {
    status = RunProvision(g, dev);
  } else if (*activate) {
    status = RunActivate(g, activateOptions);
  } else if (*mountStamped) {
    status = RunMountStamped(g, device);
  } else if (*retire) {
    status = RunRetire(g, retireOptions);
  } else if (*statusCmd) {
    status = RunStatus(g);
  } else if (*stampShow) {
    status = RunStampShow(g, mountPath);
  } else if (*mediaInit) {
    status = RunMediaInit(g);
  } else if (*mediaServer) {
    status = RunMediaServer(g, name);
  } else if (*mediaAddNode) {
    status = RunMediaAddNode(g, name);
  } else if (*mediaShow) {
    status = RunMediaShow(g);
  } else {
    std::cerr << "pbba: no command given; see pbba --help\n";
  }
  StopSimulation();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // An exception no command caught ends the command with its message, not
  // with std::terminate.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "pbba: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "pbba: unexpected exception\n");
  }
  return pbba::cli::kExitFailed;
}
