#!/usr/bin/env python3
"""Many devices at once: pbba against plain scripts at the same parallelism.

  fleet_bench.py [--build DIR] [--sizes 1,8,24,48] [--activate 24,96] [--mib 64]

Runs only inside tests/e2e/sandbox-run (bench/fleet_bench.sh starts it
there): it formats and mounts loop devices over sparse images and rewrites
/etc/fstab. For each size it measures, interleaved in one run:
  - pbba provision of N blank devices (DataPath, the DDB device provisioned
    beforehand) with --jobs 1 and with the default, against N plain
    scripts (failing staging mount, mkfs, mount, fstab append under a lock)
    run 1 and the-number-of-CPUs at a time;
  - pbba activate of N stamped, unmounted devices, against N plain scripts
    (staging mount, umount, mount) run one at a time and CPU-count at a
    time.
Every measurement is printed as "BENCH <name> <seconds>" (scripts/bench
reads those), with the peak RSS of the largest process of the run as
"RSS <name> <KiB>", and a summary table at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PLAIN_PROVISION = r"""
dev=$1 name=${1##*/}
mkdir -p "/DiskStorage/${name}_Staging" "/DiskStorage/$name"
mount -t ext4 -o defaults,nodev,nosuid,noexec "$dev" "/DiskStorage/${name}_Staging" 2>/dev/null
mkfs -t ext4 "$dev" >/dev/null 2>&1 || exit 1
mount -t ext4 -o defaults "$dev" "/DiskStorage/$name" || exit 1
( flock 9; echo "$dev      /DiskStorage/$name      ext4      defaults      0 0" >>/etc/fstab ) 9>/run/plain-fstab.lock
"""

PLAIN_ACTIVATE = r"""
dev=$1 name=${1##*/}
mkdir -p "/DiskStorage/${name}_Staging" "/DiskStorage/$name"
mount -t ext4 -o defaults,nodev,nosuid,noexec "$dev" "/DiskStorage/${name}_Staging" || exit 1
umount "/DiskStorage/${name}_Staging" || exit 1
mount -t ext4 -o defaults "$dev" "/DiskStorage/$name" || exit 1
"""


def run(argv, check=True, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s: %d\n%s%s" % (" ".join(argv), p.returncode, p.stdout[-2000:],
                                            p.stderr[-2000:]))
    return p


def timed(argv, stdin=None):
    """Wall seconds and peak RSS (KiB) of the largest process of the run."""
    with tempfile.NamedTemporaryFile(mode="r") as f:
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f.name] + argv,
                           input=stdin, capture_output=True, text=True)
        wall = time.monotonic() - start
        rss = int((f.read().strip().splitlines() or ["0"])[-1])
    return wall, rss, p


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
        g = self.globals()
        run(g + ["media", "init"])
        run(g + ["media", "server", "bench-vantor"])
        run(g + ["media", "add-node", "bench-node"])

    def unmount_all(self, devices):
        for l in list(open("/proc/self/mounts")):
            src, target = l.split()[:2]
            if src in devices:
                run(["umount", target], check=False)


def plain_many(script, devices, jobs):
    return timed(["xargs", "-P", str(jobs), "-n", "1", "bash", "-c", script, "plain"],
                 stdin="\n".join(devices) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("PBBA_BUILD_DIR",
                                                      os.path.join(ROOT, "build")))
    ap.add_argument("--sizes", default="1,8,24,48")
    ap.add_argument("--activate", default="24,96")
    ap.add_argument("--mib", type=int, default=64)
    args = ap.parse_args()
    if os.environ.get("PBBA_SANDBOX") != "1":
        print("SKIPPED: fleet_bench.py runs only inside tests/e2e/sandbox-run")
        return 0
    work = tempfile.mkdtemp(prefix="fleet.", dir=os.environ.get("PBBA_SANDBOX_WORK", "/tmp"))
    fleet = Fleet(args.build, work, args.mib)
    cpus = os.sysconf("SC_NPROCESSORS_ONLN")
    results = []  # (label, pbba s, plain s, pbba rss, plain rss, note)

    def bench(name, wall, rss):
        print("BENCH %s %.6f" % (name, wall))
        print("RSS %s %d" % (name, rss))
        sys.stdout.flush()

    try:
        ddb = fleet.loop()
        sizes = [int(s) for s in args.sizes.split(",") if s]
        acts = [int(s) for s in args.activate.split(",") if s]
        pool = [fleet.loop() for _ in range(max(sizes + acts))]
        for n in sizes:
            devs = pool[:n]
            row = {}
            for jobs, tag in ((1, "j1"), (cpus, "jdefault")):
                fleet.reset(devs + [ddb])
                run(fleet.globals() + ["provision", ddb, "--role", "ddb", "--yes"])
                argv = fleet.globals() + ["provision", "--role", "datapath", "--yes"] + devs
                if tag == "j1":
                    argv += ["--jobs", "1"]
                wall, rss, p = timed(argv)
                if p.returncode != 0:
                    raise RuntimeError("pbba provision failed:\n" + p.stdout[-3000:] +
                                       p.stderr[-3000:])
                bench("provision/%d/pbba_%s" % (n, tag), wall, rss)
                row["pbba", tag] = (wall, rss)
                fleet.reset(devs + [ddb])
                wall, rss, p = plain_many(PLAIN_PROVISION, devs, jobs)
                if p.returncode != 0:
                    raise RuntimeError("plain provisioning failed: " + p.stderr[-2000:])
                bench("provision/%d/plain_%s" % (n, tag), wall, rss)
                row["plain", tag] = (wall, rss)
            for tag in ("j1", "jdefault"):
                pw, pr = row["pbba", tag]
                lw, lr = row["plain", tag]
                results.append(("provision %d, %s" % (n, "--jobs 1" if tag == "j1" else
                                                      "--jobs %d (default)" % cpus),
                                pw, lw, pr, lr,
                                "speed-up x%.2f" % (row["pbba", "j1"][0] / pw)
                                if tag == "jdefault" else ""))
        for n in acts:
            devs = pool[:n]
            fleet.reset(devs + [ddb])
            run(fleet.globals() + ["provision", ddb, "--role", "ddb", "--yes"])
            run(fleet.globals() + ["provision", "--role", "datapath", "--yes"] + devs)
            fleet.unmount_all(devs + [ddb])
            wall, rss, p = timed(fleet.globals() + ["activate", "--wait", "0", ddb] + devs)
            if p.returncode != 0:
                raise RuntimeError("pbba activate failed:\n" + p.stdout[-3000:] +
                                   p.stderr[-3000:])
            bench("activate/%d/pbba" % n, wall, rss)
            fleet.unmount_all(devs + [ddb])
            for jobs, tag in ((1, "j1"), (cpus, "jdefault")):
                lw, lr, p = plain_many(PLAIN_ACTIVATE, devs + [ddb], jobs)
                if p.returncode != 0:
                    raise RuntimeError("plain activation failed: " + p.stderr[-2000:])
                bench("activate/%d/plain_%s" % (n, tag), lw, lr)
                fleet.unmount_all(devs + [ddb])
                results.append(("activate %d (pbba one at a time) vs plain %s" %
                                (n, "1 at a time" if tag == "j1" else "%d at a time" % cpus),
                                wall, lw, rss, lr, ""))
    finally:
        try:
            fleet.reset(fleet.loops)
        except Exception as e:  # the sandbox detaches the loops in any case
            print("fleet_bench: reset: %s" % e, file=sys.stderr)
        for d in fleet.loops:
            run(["losetup", "-d", d], check=False)

    print("\nMany devices: pbba against plain scripts at the same parallelism "
          "(%d MiB sparse loop devices)" % args.mib)
    header = ("measure", "pbba", "plain", "ratio", "pbba RSS", "plain RSS", "")
    rows = [(l, "%.3f s" % p, "%.3f s" % q, "x%.2f" % (p / q), "%d KiB" % r, "%d KiB" % s, x)
            for l, p, q, r, s, x in results]
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
