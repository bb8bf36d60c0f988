/*
 * Describes the pbba command line to CLI11 and turns a parsed line into one call of a Run
 * function. DefineCommands binds every option to a field of a CommandLine and keeps the subcommand
 * pointers there; parsing then fills those fields. The other functions ask the pointers which
 * subcommand was parsed, so they only make sense after DefineCommands and the parse.
 * SettleProvision has to come before RunCommand, because it decides between the single and the
 * parallel provisioning. RootNeeded and SettleProvision report a problem as a text and return an
 * empty string when there is none.
 */
#include "cli/CommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include <pbba/foundation/Version.h>
#include <pbba/linux/DeviceNaming.h>
#include <pbba/platform/RegistryKeys.h>

#include "cli/Session.h"

namespace pbba::cli {

namespace {

// Ends with the heading of the registry key list and without a newline; HelpFooter adds the
// newline and then the keys. As a raw string it is printed with the line breaks and indents
// written here.
const char kFooterHead[] =
    R"(Exit status: 0 success; 1 the operation failed (its error record is printed:
code, description, reason of every entry, oldest first) or a format was not
confirmed; 2 the command line is wrong; 3 (activate) a device was refused,
is missing or is a copy, (status) a device needs attention; 4 (provision of many devices) some devices failed,
the others are provisioned.

Output: aligned tables by default; --json prints one JSON document on standard
output (progress lines then go to standard error). A provisioning prints one
progress line per step as it happens: staging, unmount, format, mount, fstab,
register, stamp.

Safety: provision formats a device only when its plan says so; it then names
the disk (size, model, serial, stable name), shows what it holds now (file
system type and label) and asks on a terminal, or needs --yes when standard
input is not a terminal. A device mounted at a path of the user's is taken
over only after a yes on a terminal or with --take-over (--yes does not cover
it). Only discover writes the configuration directories; the other commands
use a scratch copy.

Registry (INI file; --registry FILE, else $PBBA_REGISTRY, else
/etc/pbba/registry.ini), key, what it sets, (default):)";

// Follows directly on the last key row, so its first line is indented like the section headings
// HelpFooter writes. [MediaConfig] is written out by hand because its keys are instance names,
// which no fixed list can hold.
const char kFooterTail[] =
    R"(  [MediaConfig]
    one key per instance, naming its media database (default:
    /var/lib/pbba/<instance>/media.db)
Logs: $PBBA_LOG_DIR, else /var/log/pbba (ZNPBBA.<pid>.log).)";

}  // namespace

// Goes through the registry keys twice: first to find the widest name and meaning, then to write
// the rows padded to those widths. The list in the help thus follows RegistryKeys and needs no
// editing here when a key is added.
std::string HelpFooter() {
  size_t nameWidth = 0, meaningWidth = 0;
  // The widths are taken over all sections, not per section, so the columns line up down the whole
  // list. With names of 5 and 9 characters, both are padded to 9.
  for (const RegistryKey& key : RegistryKeys()) {
    nameWidth = std::max(nameWidth, std::strlen(key.name));
    meaningWidth = std::max(meaningWidth, std::strlen(key.meaning));
  }
  std::string text = std::string(kFooterHead) + "\n";
  std::string section;
  for (const RegistryKey& key : RegistryKeys()) {
    // A heading is written whenever the section differs from that of the key before. Keys of one
    // section must therefore stand together in RegistryKeys, or their heading appears more than
    // once.
    if (section != key.section) {
      section = key.section;
      text += "  [" + section + "]\n";
    }
    std::string name = key.name, meaning = key.meaning;
    // resize only pads here: no name or meaning is longer than the maximum found in the first
    // pass, so nothing is cut off.
    name.resize(nameWidth, ' ');
    meaning.resize(meaningWidth, ' ');
    text += "    " + name + "  " + meaning + "  (" + key.defaultValue + ")\n";
  }
  return text + kFooterTail;
}

// The options keep references to the fields of line and are written during the parse, after this
// function has returned. The CommandLine must therefore stay alive and at the same address until
// parsing is done.
void DefineCommands(CLI::App& app, CommandLine* line) {
  GlobalOptions& g = line->g;
  bool& accept = line->accept;
  DeviceOptions& dev = line->dev;
  ManyOptions& many = line->many;
  bool& jobsGiven = line->jobsGiven;
  std::string& ddbDevice = line->ddbDevice;
  std::string& device = line->device;
  ActivateOptions& activateOptions = line->activate;
  std::string& mountPath = line->mountPath;
  std::string& name = line->name;
  // These are references to the pointers in line, so assigning the result of add_subcommand below
  // also stores it for RootNeeded, SettleProvision and RunCommand.
  CLI::App*& discover = line->discover;
  CLI::App*& plan = line->plan;
  CLI::App*& provision = line->provision;
  CLI::App*& mountStamped = line->mountStamped;
  CLI::App*& activate = line->activateCmd;
  CLI::App*& statusCmd = line->status;
  CLI::App*& stampShow = line->stampShow;
  CLI::App*& mediaInit = line->mediaInit;
  CLI::App*& mediaServer = line->mediaServer;
  CLI::App*& mediaAddNode = line->mediaAddNode;
  CLI::App*& mediaShow = line->mediaShow;
  app.footer(HelpFooter());
  // Exactly one subcommand is demanded, so a bare pbba is a usage error from the parser and does
  // not reach RunCommand.
  app.require_subcommand(1);
  // Lets a global option stand after the subcommand too, as in "pbba status --json". A subcommand
  // takes this setting from its parent when it is created, so it has to be set before the first
  // add_subcommand.
  app.fallthrough();
  app.get_formatter()->column_width(34);
  app.set_version_flag("--version", std::string("pbba ") + pbba::LibraryVersion(),
                       "print the library's version and exit");

  // capture_default_str records the value the field holds at this moment for the help text, so the
  // defaults of GlobalOptions must already be in place. The same goes for the three directories
  // that follow.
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
  // The check's own description would show as "FILE:FILE".
  app.add_option("--registry", g.registry, "platform registry file (INI)")
      ->type_name("FILE")
      ->check(CLI::Validator(CLI::ExistingFile).description(""));
  app.add_option("--simulate", g.simulate,
                 "run against the simulated appliance described by this JSON file")
      ->type_name("APPLIANCE.json");
  // Has no check for an existing file, unlike --registry, because the value may be a database URI
  // or a key=value string.
  app.add_option("--media-db", g.mediaDb,
                 "media configuration database of the instance: a SQLite file, or a "
                 "PostgreSQL database as a postgresql:// URI or libpq key=value string "
                 "(default: registry section [MediaConfig], key = instance, else "
                 "/var/lib/pbba/<instance>/media.db)")
      ->type_name("FILE|URI");
  app.add_flag("--json", g.json, "print JSON instead of tables");
  // Bound to an int, the flag counts: -v gives 1 and -vv gives 2. The pointer is kept so that
  // --quiet can exclude it.
  auto* verboseFlag =
      app.add_flag("-v,--verbose", g.verbosity,
                   "show every step, the checks included; twice (-vv): also echo the library's "
                   "log lines to standard error");
  // Giving -q together with -v is refused by the parser, so later code need not decide which of
  // them wins.
  app.add_flag("-q,--quiet", g.quiet, "print only errors and the result, no progress lines")
      ->excludes(verboseFlag);

  discover = app.add_subcommand(
      "discover",
      "discover disks and volumes, write the current configuration, compare it with the last "
      "known one and print the new disks and volumes and the other delta lists, each disk with "
      "its SSD, in-volume and system-mount flags");
  discover->add_flag("--accept", accept,
                     "afterwards make the current configuration the last known one");
  discover->footer("Example:\n  pbba discover --accept");

  // Makes both the device and its role mandatory at the parser. provision does not use it, because
  // there either can be left out in some combinations.
  auto addDeviceOptions = [&dev](CLI::App* cmd) {
    cmd->add_option("DEVICE", dev.device, "block device path, e.g. /dev/sdc")
        ->type_name("")
        ->required();
    cmd->add_option("--role", dev.role, "ddb or datapath")
        ->type_name("ROLE")
        ->required()
        ->check(CLI::IsMember({"ddb", "datapath"}));
  };
  plan = app.add_subcommand(
      "plan",
      "stage the device and check its stamp, then print what provisioning would do (format? "
      "register? stamp?) and why; changes nothing but the staging mount it reports");
  addDeviceOptions(plan);
  plan->footer("Example:\n  pbba plan /dev/sdc --role datapath");
  provision = app.add_subcommand(
      "provision",
      "stage, then format (only when the plan says so, after confirmation), mount, enter in "
      "/etc/fstab, register (DataPath) and stamp the device, printing each step; many devices "
      "are provisioned in parallel, DDB devices first, one report each");
  // DEVICE and --role are not marked as required: --ddb or --all-new can stand in for a device,
  // and --ddb alone needs no role. The parser cannot express that, so SettleProvision checks it
  // after the parse.
  provision->add_option("DEVICE", many.devices, "block device paths, e.g. /dev/sdc")->type_name("");
  provision->add_option("--role", many.role, "ddb or datapath: the role of every DEVICE")
      ->type_name("ROLE")
      ->check(CLI::IsMember({"ddb", "datapath"}));
  provision->add_option("--ddb", ddbDevice, "the DDB device, provisioned before the others")
      ->type_name("DEVICE");
  provision->add_flag("--all-new", many.allNew,
                      "also every new disk and volume of the last pbba discover and every disk "
                      "and volume it found blank, with --role; volume members, mounted disks "
                      "and provisioned ones are left out");
  // A callback instead of a plain binding, because it matters whether the option was given at all
  // and not only its value. "pbba provision /dev/sdc --role datapath --jobs 1" sets jobsGiven and
  // so takes the parallel path, although there is one device and one job.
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
                      "format without asking when the plan says so and the device is blank "
                      "(nothing else: a device mounted elsewhere needs --take-over)");
  provision->add_flag("--take-over", many.takeOver,
                      "take over a device mounted at a path of the user's: unmount it there, "
                      "then provision it (a format still needs --yes or --wipe)");
  // Sets only its own flag; SettleProvision copies wipe and yes separately and does not derive one
  // from the other.
  provision->add_flag("--wipe", many.wipe,
                      "format without asking even a device that holds data (a file system, a "
                      "partition table, RAID or LVM signatures); implies --yes");
  provision->footer(
      "Exit status 1 also when a format was not confirmed; with many devices, 1 when every "
      "device failed and 4 when some failed (the report names them).\nExamples:\n"
      "  pbba provision /dev/sdb --role ddb --yes\n"
      "  pbba provision --ddb /dev/sdb --all-new --role datapath --jobs 8 --yes");

  mountStamped = app.add_subcommand(
      "mount-stamped",
      "stage the device, read its stamp and, when it validates against this appliance, mount "
      "it at the proper path of the stamp's role (never formats)");
  mountStamped->add_option("DEVICE", device, "block device path")->required();
  mountStamped->footer("Example:\n  pbba mount-stamped /dev/sdc");

  activate = app.add_subcommand(
      "activate",
      "at boot: discover into a fresh current configuration, then bring back every device "
      "holding a stamp of this appliance (DDB devices first) at its mount path, and report "
      "what was done to each and what changed; never formats; exit status 3 when a device was "
      "refused or is missing");
  // The field starts at -1, outside the accepted range, so an absent --wait, which means the
  // registry's setting, stays distinct from --wait 0, which means no waiting. The pointer is kept
  // for the exclusion by --device.
  auto* activateWait =
      activate
          ->add_option("--wait", activateOptions.waitSeconds,
                       "seconds to wait for expected devices and multipath maps that are late "
                       "(default: registry sLumoraActivationWaitSeconds, else 5)")
          ->type_name("SECONDS")
          ->check(CLI::Range(0, 3600));
  auto* activateDevices = activate->add_option(
      "DEVICE", activateOptions.devices,
      "only these devices (default: every disk and volume discovered); one that is not there "
      "or holds no stamp is reported and makes the exit status 3");
  // Excludes DEVICE because RunActivate puts the event's device in place of the list, which would
  // silently drop the names given there. --jobs is still accepted beside it.
  activate
      ->add_option("--device", activateOptions.event,
                   "a device event (the unit pbba-activate@.service): bring back DEV only when "
                   "its stamp validates for this appliance; anything else is left as it is "
                   "and reported (exit status 3); waits for no other device")
      ->type_name("DEV")
      ->excludes(activateWait)
      ->excludes(activateDevices);
  // The smallest accepted value is 1, so the field's initial 0 can only mean that the option was
  // not given; RunActivate then uses the processor count.
  activate
      ->add_option("-j,--jobs", activateOptions.jobs,
                   "devices brought back at the same time, DDB devices first (default: the "
                   "number of CPUs)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  activate->footer(
      "One activation runs at a time: another waits for it (lock /run/pbba-activate.lock).\n"
      "Examples:\n  pbba activate --wait 30 --jobs 8\n  pbba activate --device /dev/sdc");

  RetireCommandOptions& retireOptions = line->retire;
  CLI::App*& retire = line->retireCmd;
  retire = app.add_subcommand(
      "retire",
      "take a device out of service for good, keeping its data: remove its mount path from the "
      "disk library (DataPath), its /etc/fstab line, unmount it and mark it retired so that "
      "activate never brings it back; with --missing, forget a device that is gone; asks first");
  // The target is not checked for existence here: with --missing it names a device that is gone.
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

  statusCmd = app.add_subcommand(
      "status",
      "every device this appliance provisioned (mounted stamps, /etc/fstab, media "
      "configuration): where it is mounted or that it is missing, use, role, stamp, "
      "registration, multipath paths and health, devices an activation left for a person; "
      "exit status 3 when anything disagrees or waits");
  statusCmd->add_flag("--problems", line->statusOptions.problems,
                      "list only the devices that need a person (the first line still sums up "
                      "every device)");
  statusCmd->footer(
      "Runs without root too (for a monitoring agent): what only root may read is listed as not "
      "read.\nExamples:\n  pbba status --problems\n  pbba --json status");

  // Only groups its subcommands and is never dispatched on, so its pointer stays local and only
  // that of "show" goes into line. The same holds for media below.
  auto* stamp = app.add_subcommand("stamp", "block device stamps");
  stamp->footer("Example:\n  pbba stamp show /DiskStorage/sdc");
  // Without this, "pbba stamp" alone would satisfy the parser's demand for one subcommand and
  // leave RunCommand with nothing to run.
  stamp->require_subcommand(1);
  stamp->fallthrough();
  stampShow =
      stamp->add_subcommand("show", "print the stamp of the file system mounted at MOUNTPATH");
  stampShow->add_option("MOUNTPATH", mountPath, "mount path, e.g. /DiskStorage/sdc")->required();
  stampShow->footer("Example:\n  pbba stamp show /DiskStorage/sdc");

  auto* media = app.add_subcommand(
      "media",
      "the media configuration of the instance: a SQLite file, or a PostgreSQL database named "
      "by --media-db or the registry's [MediaConfig] section");
  media->footer(
      "Example (once per appliance, before the first DataPath device):\n"
      "  pbba media init && pbba media server media.example.net && pbba media add-node node1");
  // Exactly one media subcommand per call; this is also what lets server and add-node share one
  // name field.
  media->require_subcommand(1);
  media->fallthrough();
  mediaInit = media->add_subcommand(
      "init", "create the database, or bring one of an earlier version up to date (idempotent)");
  mediaInit->add_flag("--row-security", line->rowSecurity,
                      "PostgreSQL, as the tables' owner: keep every other role to the rows of "
                      "the nodes bound to it (see add-node --db-role)");
  mediaInit->footer("Example:\n  pbba media init\n  pbba media init --row-security");
  mediaServer =
      media->add_subcommand("server", "set the name of the media management server (Vantor)");
  // Writes the same field as the NAME of add-node. RunCommand looks at which of the two was parsed
  // before it reads the name.
  mediaServer->add_option("NAME", name, "server name")->required();
  mediaServer->footer("Example:\n  pbba media server media.example.net");
  mediaAddNode = media->add_subcommand("add-node", "add a Ferrand node");
  mediaAddNode->add_option("NAME", name, "node name")->required();
  mediaAddNode->add_option("--db-role", line->dbRole,
                           "PostgreSQL, as the tables' owner: the database role this node's "
                           "appliance connects as; it is granted its own rows only");
  mediaAddNode->footer("Example:\n  pbba media add-node \"$(hostname)\"");
  mediaShow =
      media->add_subcommand("show", "print the server, nodes, disk libraries and mount paths");
  mediaShow->footer("Example:\n  pbba --json media show");
}

// Returns the reason why the parsed command needs root, or an empty string when the process is
// root or the command can do without, as status and the media commands can.
std::string RootNeeded(const CommandLine& line) {
  if (geteuid() == 0) return "";
  // The commands that look at or change block devices need root; say so
  // before the library fails somewhere on the way.
  std::string why;
  // These need root even with --simulate. Only discover is let off there, because it then reads no
  // real disks: "pbba discover --simulate a.json" gives an empty reason, "pbba plan" does not.
  if (*line.plan || *line.provision || *line.mountStamped || *line.activateCmd || *line.retireCmd) {
    why = "it mounts the device";
  } else if (*line.discover && line.g.simulate.empty()) {
    why = "it reads the disks' SCSI identity and the BIOS serial number";
  }
  return why;
}

// Checks the combinations the parser cannot and chooses between single and parallel provisioning.
// Returns the usage error, or an empty string when all is well or another command was parsed. Call
// it once per parse, since a second call would append the DDB device again.
std::string SettleProvision(CommandLine* line) {
  if (!*line->provision) return "";
  ManyOptions& many = line->many;
  // Appended before the checks below, so that --ddb alone counts as having given a device.
  if (!line->ddbDevice.empty()) many.ddb.push_back(line->ddbDevice);
  if (many.devices.empty() && many.ddb.empty() && !many.allNew) {
    return "provision: give a DEVICE, --ddb DEVICE or --all-new";
  }
  // The role applies to the DEVICE arguments and to --all-new. "pbba provision --ddb /dev/sdb"
  // passes without one, because the option itself says what the device is for.
  if (many.role.empty() && (!many.devices.empty() || many.allNew)) {
    return "provision: --role is required";
  }
  // One device alone is the single provisioning, asking on a terminal;
  // more, --ddb, --all-new or --jobs go to the parallel one.
  line->provisionMany =
      many.devices.size() != 1 || !many.ddb.empty() || many.allNew || line->jobsGiven;
  // When provisionMany is false there is exactly one DEVICE, so front() has an element to return.
  // With --ddb alone the list has size 0, which is not 1, and the parallel path is taken. The
  // options parsed into many are copied to dev because RunProvision reads only that one.
  if (!line->provisionMany) {
    line->dev.device = many.devices.front();
    line->dev.role = many.role;
    line->dev.yes = many.yes;
    line->dev.wipe = many.wipe;
    line->dev.takeOver = many.takeOver;
  }
  return "";
}

// Runs the subcommand that was parsed and returns its exit status. An App pointer dereferences to
// true when its subcommand was on the command line, so the tests below read as "was this one
// given".
int RunCommand(CommandLine& line) {
  const GlobalOptions& g = line.g;
  // The name is settled before the dispatch because both RunPlan and RunProvision take line.dev.
  // The parallel provisioning, activate and mount-stamped get their names as they were typed.
  if (*line.plan || (*line.provision && !line.provisionMany)) {
    line.dev.device = SetUpDeviceName(line.dev.device);
  }
  if (*line.discover) return RunDiscover(g, line.accept);
  if (*line.plan) return RunPlan(g, line.dev);
  // Must stand before the plain provision test, which is true for both kinds and would otherwise
  // send a list of devices to the single provisioning.
  if (*line.provision && line.provisionMany) return RunProvisionMany(g, line.many);
  if (*line.provision) return RunProvision(g, line.dev);
  if (*line.activateCmd) return RunActivate(g, line.activate);
  if (*line.mountStamped) return RunMountStamped(g, line.device);
  if (*line.retireCmd) return RunRetire(g, line.retire);
  if (*line.status) return RunStatus(g, line.statusOptions);
  if (*line.stampShow) return RunStampShow(g, line.mountPath);
  if (*line.mediaInit) return RunMediaInit(g, line.rowSecurity);
  if (*line.mediaServer) return RunMediaServer(g, line.name);
  if (*line.mediaAddNode) return RunMediaAddNode(g, line.name, line.dbRole);
  if (*line.mediaShow) return RunMediaShow(g);
  // A fallback: the parser demands a subcommand at each level, so this is reached only if one is
  // defined without a branch above, or if RunCommand is called without a successful parse.
  std::cerr << "pbba: no command given; see pbba --help\n";
  return kExitUsage;
}

}  // namespace pbba::cli
