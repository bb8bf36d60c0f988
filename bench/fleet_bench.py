#!/usr/bin/env python3
"""Many devices at once: pbba against plain scripts at the same parallelism.

  fleet_bench.py [--build DIR] [--sizes 1,8,24,48]
                 [--activate 24,96,192,1000] [--mib 256] [--repeat 5]

Runs only inside tests/e2e/sandbox-run (bench/fleet_bench.sh starts it
there): it formats and mounts loop devices over sparse images and rewrites
/etc/fstab. For each size it measures, interleaved in one run:
  - pbba provision of N blank devices (DataPath, the DDB device provisioned
    beforehand) with --jobs 1 and with the default, against N plain
    scripts run 1 and the-number-of-CPUs at a time;
  - pbba activate of N stamped, unmounted DataPath devices and their DDB
    device with --jobs 1 and with the default, against plain scripts run
    the same way (the DDB device first, then the others 1 or CPU-count at
    a time), and against `mount -a` of a UUID= fstab of the same devices
    at their paths.
The plain scripts run the commands pbba runs, with the same options:
provisioning a failing staging mount, mkfs, the mount and an fstab line
appended under a lock; activation the staging mount, its unmount and the
mount at the role's path. Each directory they mount on is made with one
mkdir -p. The durable plain scripts add the durability pbba gives
a provisioning: /etc/fstab rewritten as a temporary file, fsync, rename and
a directory fsync under a lock, one SQLite "BEGIN IMMEDIATE" transaction
in WAL mode inserting the mount path, and the 14 stamp fields each written
beside and renamed. An activation of valid stamps persists nothing, so its
plain script is its durable floor too. Before measuring, both run once on two devices under strace and
"CHECK <flow> same commands as pbba" (or DIFFERENT, with what differs)
says whether their mkfs, mount and umount commands are the same.

Every measurement is repeated --repeat times (each round interleaves pbba
and the plain scripts) and its median printed as "BENCH <name> <seconds>"
(scripts/bench reads those), with the peak RSS of the largest process of
the run as "RSS <name> <KiB>" and the CPU of all its processes as
"CPU <name> <seconds>"; "FAILED <name> <rounds>" counts the rounds in which
the run failed (its output goes to standard error, the other rounds and
measurements go on). A summary table follows.
"""

import argparse
import ast
import collections
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The column layout of the lines pbba writes to /etc/fstab.
FSTAB_LINE = '"$dev      $top/$name      ext4      defaults      0   0"'

# $1 device, $2 the directory its role mounts under (/DiskStorage).
PLAIN_PROVISION = r"""
dev=$1 top=$2 name=${1##*/}
mkdir -p "/DiskStorage/${name}_Staging" "$top/$name"
mount -t ext4 -o defaults,nodev,nosuid,noexec "$dev" "/DiskStorage/${name}_Staging" 2>/dev/null
mkfs -t ext4 "$dev" >/dev/null 2>&1 || exit 1
mount -t ext4 -o defaults "$dev" "$top/$name" || exit 1
( flock 9; echo %s >>/etc/fstab ) 9>/run/plain-fstab.lock
""" % FSTAB_LINE

# The plain provisioning, durable: $1 device, $2 the directory its role
# mounts under, $3 the SQLite database of the mount paths.
DURABLE_PROVISION = r"""
dev=$1 top=$2 db=$3 name=${1##*/}
mkdir -p "/DiskStorage/${name}_Staging" "$top/$name"
mount -t ext4 -o defaults,nodev,nosuid,noexec "$dev" "/DiskStorage/${name}_Staging" 2>/dev/null
mkfs -t ext4 "$dev" >/dev/null 2>&1 || exit 1
mount -t ext4 -o defaults "$dev" "$top/$name" || exit 1
line=%s
sqlite3 -cmd ".timeout 30000" "$db" "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;
  INSERT INTO mount_paths(path) VALUES('$top/$name'); COMMIT;" >/dev/null || exit 1
# One process for the files: the fstab rewritten under the lock with its
# fsyncs, then the stamp fields.
LINE=$line STAMP="$top/$name/.ZnrkLumora" perl -MFcntl=:flock -MIO::Handle -e '
  open(my $lock, ">", "/run/plain-fstab.lock") or die; flock($lock, LOCK_EX) or die;
  open(my $in, "<", "/etc/fstab") or die; my $text = do { local $/; <$in> }; close($in);
  my $tmp = "/etc/.fstab.plain.$$";
  open(my $out, ">", $tmp) or die; print $out $text, $ENV{LINE}, "\n" or die;
  $out->flush or die; $out->sync or die; close($out) or die;
  rename($tmp, "/etc/fstab") or die;
  open(my $dfh, "<", "/etc") or die; $dfh->sync or die; close($dfh);
  close($lock);
  mkdir($ENV{STAMP}) or die;
  for my $k (1 .. 14) {
    my $f = sprintf("%%s/f%%02d", $ENV{STAMP}, $k);
    open(my $o, ">", "$f.new") or die; print $o "value $k" or die; close($o) or die;
    rename("$f.new", $f) or die;
  }' || exit 1
""" % FSTAB_LINE

# $1 device, $2 the directory its role mounts under (/DiskStorage or
# /DDBStorage).
PLAIN_ACTIVATE = r"""
dev=$1 top=$2 name=${1##*/}
mkdir -p "/DiskStorage/${name}_Staging" "$top/$name"
mount -t ext4 -o defaults,nodev,nosuid,noexec "$dev" "/DiskStorage/${name}_Staging" || exit 1
umount "/DiskStorage/${name}_Staging" || exit 1
mount -t ext4 -o defaults "$dev" "$top/$name" || exit 1
"""


def run(argv, check=True, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s: %d\n%s%s" % (" ".join(argv), p.returncode, p.stdout[-2000:],
                                            p.stderr[-2000:]))
    return p


class Timing:
    def __init__(self, wall, rss, cpu):
        self.wall, self.rss, self.cpu = wall, rss, cpu


def timed(argv, stdin=None, what="run"):
    """Wall seconds, peak RSS (KiB) of the largest process of the run and the
    CPU seconds of all its processes; raises when argv fails."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(mode="r") as rss:
        # The peak RSS comes from GNU time: a process started from Python
        # would count the interpreter's pages as its own.
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv,
                             stdin=subprocess.PIPE, stdout=out, stderr=err)
        if stdin:
            p.stdin.write(stdin.encode())  # a few lines: fits in the pipe
        p.stdin.close()
        # wait4 gives the resource use of the process and of every
        # descendant it waited for.
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            out.seek(0)
            err.seek(0)
            raise RuntimeError("%s failed (%d):\n%s%s" % (what, p.returncode,
                                                          out.read()[-3000:].decode(),
                                                          err.read()[-3000:].decode()))
        peak = int((rss.read().strip().splitlines() or ["0"])[-1])
    return Timing(wall, peak, usage.ru_utime + usage.ru_stime)


class Fleet:
    def __init__(self, build, work, mib):
        self.pbba = os.path.join(build, "pbba")
        self.work = work
        self.mib = mib
        self.loops = []
        self.fstab = open("/etc/fstab").read()
        with open(os.path.join(work, "appliance.json"), "w") as f:
            f.write('{"bios_serial": "BENCH-SERIAL", "disks": [{"path": "/dev/sda", '
                    '"address": "0:0:0:0", "serial": "S0"}]}')

    def globals(self):
        w = self.work
        return [self.pbba, "--current", w + "/state/current", "--last-known",
                w + "/state/last_known", "--delta", w + "/state/delta", "--error-dir",
                w + "/state/errors", "--media-db", w + "/media.db", "--simulate",
                w + "/appliance.json", "--node", "bench-node"]

    def loop(self):
        image = os.path.join(self.work, "img%d" % len(self.loops))
        with open(image, "wb") as f:
            f.truncate(self.mib << 20)
        dev = run(["losetup", "--find", "--show", image]).stdout.strip()
        self.loops.append(dev)
        return dev

    def reset(self, devices):
        """Nothing mounted, blank devices, the original fstab, a fresh media
        configuration."""
        mounts = [l.split()[1] for l in open("/proc/self/mounts")
                  if l.split()[0] in devices or l.split()[1].startswith(("/DiskStorage/",
                                                                          "/DDBStorage/"))]
        for m in reversed(mounts):
            run(["umount", "-l", m], check=False)
        for d in devices:
            run(["wipefs", "-a", "-q", d], check=False)
        for top in ("/DiskStorage", "/DDBStorage"):
            for e in os.listdir(top):
                shutil.rmtree(os.path.join(top, e), ignore_errors=True)
        with open("/etc/fstab", "w") as f:
            f.write(self.fstab)
        for e in ("media.db", "state"):
            p = os.path.join(self.work, e)
            shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else (
                os.path.exists(p) and os.unlink(p))
        durable = os.path.join(self.work, "durable.db")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(durable + suffix):
                os.unlink(durable + suffix)
        run(["sqlite3", durable, "PRAGMA journal_mode=WAL; "
             "CREATE TABLE mount_paths(id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL);"])
        g = self.globals()
        run(g + ["media", "init"])
        run(g + ["media", "server", "bench-vantor"])
        run(g + ["media", "add-node", "bench-node"])

    def unmount_all(self, devices):
        for l in list(open("/proc/self/mounts")):
            src, target = l.split()[:2]
            if src in devices:
                run(["umount", target], check=False)


def traced_commands(argv, stdin=None):
    """The mkfs, mount and umount commands argv runs (strace), as a multiset
    of argument tuples."""
    with tempfile.TemporaryDirectory() as d:
        # One file per process: no call is split by another's.
        p = subprocess.run(["strace", "-ff", "-qq", "-e", "trace=execve", "-e", "signal=none",
                            "-s", "4096", "-o", os.path.join(d, "t")] + argv, input=stdin,
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("%s: %d\n%s" % (argv[0], p.returncode, p.stderr[-2000:]))
        found = collections.Counter()
        for name in os.listdir(d):
            for line in open(os.path.join(d, name)):
                start, end = line.find(", ["), line.find("], ")
                if not line.startswith("execve(") or start < 0 or end < start or \
                        not line.rstrip().endswith("= 0"):
                    continue
                args = tuple(ast.literal_eval(line[start + 2:end + 1]))
                if args and os.path.basename(args[0]) in ("mkfs", "mount", "umount"):
                    found[args] += 1
    return found


def check_commands(fleet, ddb, devs, cpus):
    """Whether the plain scripts run the very commands pbba runs: one
    "CHECK <flow> same|DIFFERENT ..." line per flow."""
    if shutil.which("strace") is None:
        print("CHECK commands not compared (no strace)")
        return
    g = fleet.globals()
    runs = {}
    fleet.reset(devs + [ddb])
    run(g + ["provision", ddb, "--role", "ddb", "--yes"])
    runs["provision", "pbba"] = traced_commands(g + ["provision", "--role", "datapath", "--yes"] +
                                                devs)
    fleet.reset(devs + [ddb])
    lines = "".join("%s /DiskStorage\n" % d for d in devs)
    runs["provision", "plain"] = traced_commands(
        ["xargs", "-P", str(cpus), "-n", "2", "bash", "-c", PLAIN_PROVISION, "plain"], lines)
    fleet.reset(devs + [ddb])
    run(g + ["provision", ddb, "--role", "ddb", "--yes"])
    run(g + ["provision", "--role", "datapath", "--yes"] + devs)
    fleet.unmount_all(devs + [ddb])
    runs["activate", "pbba"] = traced_commands(g + ["activate", "--wait", "0", ddb] + devs)
    fleet.unmount_all(devs + [ddb])
    runs["activate", "plain"] = traced_commands(
        ["bash", "-c", 'bash -c "$1" plain %s /DDBStorage && shift && exec "$@"' % ddb, "first",
         PLAIN_ACTIVATE, "xargs", "-P", str(cpus), "-n", "2", "bash", "-c", PLAIN_ACTIVATE,
         "plain"], lines)
    fleet.unmount_all(devs + [ddb])
    for flow in ("provision", "activate"):
        ours, plain = runs[flow, "pbba"], runs[flow, "plain"]
        if ours == plain:
            print("CHECK %s same commands as pbba (%d)" % (flow, sum(ours.values())))
        else:
            show = lambda c: "; ".join(" ".join(a) for a in sorted(c.elements()))
            print("CHECK %s DIFFERENT: only pbba: %s | only plain: %s"
                  % (flow, show(ours - plain) or "-", show(plain - ours) or "-"))
    sys.stdout.flush()


def plain_many(script, devices, jobs, first=None, extra=""):
    """The plain script for every device, jobs at a time, after the one for
    `first` alone when given (the DDB device goes before the others); extra
    is one more argument of each script."""
    lines = "".join("%s /DiskStorage%s\n" % (d, " " + extra if extra else "") for d in devices)
    argv = ["xargs", "-P", str(jobs), "-n", "3" if extra else "2", "bash", "-c", script, "plain"]
    if first is not None:
        argv = ["bash", "-c", 'bash -c "$1" plain %s /DDBStorage && shift && exec "$@"' % first,
                "first", script] + argv
    return timed(argv, stdin=lines, what="plain script")


def mount_all(fleet, devices, ddb):
    """mount -a of a UUID= fstab of the devices at the paths pbba gives them."""
    fstab = os.path.join(fleet.work, "fstab.uuid")
    with open(fstab, "w") as f:
        for d in [ddb] + devices:
            uuid = run(["blkid", "-s", "UUID", "-o", "value", d]).stdout.strip()
            top = "/DDBStorage" if d == ddb else "/DiskStorage"
            f.write("UUID=%s %s/%s ext4 defaults 0 0\n" % (uuid, top, os.path.basename(d)))
    return timed(["mount", "-a", "--fstab", fstab], what="mount -a")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("PBBA_BUILD_DIR",
                                                      os.path.join(ROOT, "build")))
    ap.add_argument("--sizes", default="1,8,24,48")
    ap.add_argument("--activate", default="24,96,192,1000")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    if os.environ.get("PBBA_SANDBOX") != "1":
        print("SKIPPED: fleet_bench.py runs only inside tests/e2e/sandbox-run")
        return 0
    work = tempfile.mkdtemp(prefix="fleet.", dir=os.environ.get("PBBA_SANDBOX_WORK", "/tmp"))
    fleet = Fleet(args.build, work, args.mib)
    # The CPUs this process may run on, as pbba's default --jobs counts
    # them: under taskset the plain scripts run as many at once as pbba.
    cpus = len(os.sched_getaffinity(0))
    # activate --jobs arrived after provision --jobs; without it pbba
    # activates one device at a time whatever the plain scripts do.
    act_jobs = "--jobs" in run([fleet.pbba, "activate", "--help"], check=False).stdout
    samples = {}  # name -> [Timing]
    failures = {}  # name -> rounds that failed
    order = []

    def keep(name, measure):
        """One round of a measurement; a pbba run that fails is counted and
        shown, and the other rounds and measurements go on."""
        if name not in order:
            order.append(name)
        try:
            samples.setdefault(name, []).append(measure())
        except RuntimeError as e:
            failures[name] = failures.get(name, 0) + 1
            print("fleet_bench: %s: %s" % (name, e), file=sys.stderr)

    started = time.monotonic()
    try:
        ddb = fleet.loop()
        sizes = [int(s) for s in args.sizes.split(",") if s]
        acts = [int(s) for s in args.activate.split(",") if s]
        pool = [fleet.loop() for _ in range(max(sizes + acts + [2]))]
        check_commands(fleet, ddb, pool[:2], cpus)
        for _ in range(args.repeat):
            for n in sizes:
                devs = pool[:n]
                for jobs, tag in ((1, "j1"), (cpus, "jdefault")):
                    fleet.reset(devs + [ddb])
                    run(fleet.globals() + ["provision", ddb, "--role", "ddb", "--yes"])
                    argv = fleet.globals() + ["provision", "--role", "datapath", "--yes"] + devs
                    if tag == "j1":
                        argv += ["--jobs", "1"]
                    keep("provision/%d/pbba_%s" % (n, tag),
                         lambda: timed(argv, what="pbba provision"))
                    fleet.reset(devs + [ddb])
                    keep("provision/%d/plain_%s" % (n, tag),
                         lambda: plain_many(PLAIN_PROVISION, devs, jobs))
                    fleet.reset(devs + [ddb])
                    durable = os.path.join(fleet.work, "durable.db")
                    keep("provision/%d/durable_%s" % (n, tag),
                         lambda: plain_many(DURABLE_PROVISION, devs, jobs, extra=durable))
            for n in acts:
                devs = pool[:n]
                fleet.reset(devs + [ddb])
                run(fleet.globals() + ["provision", ddb, "--role", "ddb", "--yes"])
                run(fleet.globals() + ["provision", "--role", "datapath", "--yes"] + devs)
                fleet.unmount_all(devs + [ddb])
                for jobs, tag in ((1, "j1"), (cpus, "jdefault")):
                    argv = fleet.globals() + ["activate", "--wait", "0", ddb] + devs
                    if act_jobs and tag == "j1":
                        argv += ["--jobs", "1"]
                    if act_jobs or tag == "j1":
                        keep("activate/%d/pbba_%s" % (n, tag),
                             lambda: timed(argv, what="pbba activate"))
                        fleet.unmount_all(devs + [ddb])
                    keep("activate/%d/plain_%s" % (n, tag),
                         lambda: plain_many(PLAIN_ACTIVATE, devs, jobs, first=ddb))
                    fleet.unmount_all(devs + [ddb])
                keep("activate/%d/mounta" % n, lambda: mount_all(fleet, devs, ddb))
                fleet.unmount_all(devs + [ddb])
    finally:
        try:
            fleet.reset(fleet.loops)
        except Exception as e:  # the sandbox detaches the loops in any case
            print("fleet_bench: reset: %s" % e, file=sys.stderr)
        for d in fleet.loops:
            run(["losetup", "-d", d], check=False)

    def median(name):
        """The median of the rounds that succeeded."""
        ts = samples[name]
        return Timing(statistics.median(t.wall for t in ts), max(t.rss for t in ts),
                      statistics.median(t.cpu for t in ts))

    for name in order:
        if samples.get(name):
            m = median(name)
            print("BENCH %s %.6f" % (name, m.wall))
            print("RSS %s %d" % (name, m.rss))
            print("CPU %s %.6f" % (name, m.cpu))
        if name in failures:
            print("FAILED %s %d" % (name, failures[name]))

    print("\nMany devices: pbba against plain scripts at the same parallelism "
          "(%d MiB sparse loop devices, median of %d, %.0f s in all; the goals are "
          "in scripts/bench)" % (args.mib, args.repeat, time.monotonic() - started))
    header = ("measure", "pbba", "plain", "x plain", "durable", "x durable", "pbba CPU",
              "pbba RSS", "")
    rows = []
    for what, sizes in (("provision", sizes), ("activate", acts)):
        for n in sizes:
            for tag in ("j1", "jdefault"):
                ours = "%s/%d/pbba_%s" % (what, n, tag)
                if ours not in order:
                    ours = "%s/%d/pbba_j1" % (what, n)
                floors = ["%s/%d/%s_%s" % (what, n, kind, tag) for kind in ("plain", "durable")]
                if what == "activate":
                    floors[1] = floors[0]  # nothing to persist: the plain script is durable
                failed = ["%s failed %d of %d rounds" % (x.split("/")[2], failures[x],
                                                         args.repeat)
                          for x in [ours] + floors if x in failures]
                jobs = "--jobs 1" if tag == "j1" else "--jobs %d (default)" % cpus
                if not samples.get(ours):
                    rows.append(("%s %d, %s" % (what, n, jobs),) + ("-",) * 7 +
                                ("; ".join(failed),))
                    continue
                p = median(ours)
                cells = []
                for f in floors:
                    if samples.get(f):
                        q = median(f)
                        cells += ["%.3f s" % q.wall, "x%.2f" % (p.wall / q.wall)]
                    else:
                        cells += ["-", "-"]
                rows.append(("%s %d, %s" % (what, n, jobs), "%.3f s" % p.wall) + tuple(cells) +
                            ("%.3f s" % p.cpu, "%d KiB" % p.rss, "; ".join(failed)))
        if what == "activate":
            for n in acts:
                ours, floor = "activate/%d/pbba_jdefault" % n, "activate/%d/mounta" % n
                if samples.get(ours) and samples.get(floor):
                    p, q = median(ours), median(floor)
                    rows.append(("activate %d / mount -a of UUID= lines" % n, "%.3f s" % p.wall,
                                 "%.3f s" % q.wall, "x%.2f" % (p.wall / q.wall), "-", "-",
                                 "%.3f s" % p.cpu, "%d KiB" % p.rss, ""))
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
