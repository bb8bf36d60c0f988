#!/usr/bin/env python3
"""drive.py OUTDIR BOOT -- QEMU-ARGV...

Runs one boot of the appliance guest: starts qemu with the serial console on
a pipe (each line time-stamped on arrival into OUTDIR/console.log), speaks
QMP on OUTDIR/qmp.sock, and changes the guest's hardware at run time when
the guest asks for it. The guest prints "PBBA-VM step NAME" on its console;
this side carries out step NAME (device_add / device_del of a SCSI disk)
and then creates OUTDIR/share/go/NAME, which the guest waits for. In the
"events" boot the late disk is also added as soon as the boot's activation
unit has finished, without being asked. Timings go to OUTDIR/timings.txt.
Exit status: qemu's, or 1 when the boot did not run to its end."""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

# The model the appliance's discovery takes.
NETAPP = dict(vendor='NETAPP', product='INF-01-00', ver='0820')
# The hot-pluggable disks: id -> scsi-hd properties (their -blockdev nodes
# are on the command line). Names and serials as tests/vm/appliance sets
# them up.
DISKS = {
    'late': dict(bus='vs0.0', **{'scsi-id': 3}, drive='late', serial='PBBALATE', wwn='0x5000c50011220003'),
    'hot': dict(bus='vs0.0', **{'scsi-id': 4}, drive='hot', serial='PBBAHOT', wwn='0x5000c50011220004'),
    'foreign': dict(bus='vs0.0', **{'scsi-id': 5}, drive='foreign', serial='PBBAFRGN', wwn='0x5000c50011220005'),
    'plain': dict(bus='vs0.0', **{'scsi-id': 6}, drive='plain', serial='PBBAPLAIN', wwn='0x5000c50011220006'),
}
PATH_B = dict(bus='vs1.0', **{'scsi-id': 0, 'lun': 0, 'share-rw': True, 'port_index': 2}, drive='mplun',
              serial='MPLUN0001', wwn='0x5000c50099887701', **NETAPP)


class Qmp:
    def __init__(self, path, timeout=60):
        end = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile('rw')
        self.events = []
        self.lock = threading.Lock()
        json.loads(self.file.readline())
        self.cmd('qmp_capabilities')

    def cmd(self, name, **args):
        with self.lock:
            self.file.write(json.dumps({'execute': name, 'arguments': args}) + '\n')
            self.file.flush()
            while True:
                m = json.loads(self.file.readline())
                if 'event' in m:
                    self.events.append(m)
                    continue
                if 'error' in m:
                    raise RuntimeError(f'{name}: {m["error"]}')
                return m.get('return')

    def wait_event(self, name, device, timeout=30):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, m in enumerate(self.events):
                    if m['event'] == name and m.get('data', {}).get('device') == device:
                        del self.events[i]
                        return
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f'{name} {device}')
                self.sock.settimeout(left)
                try:
                    self.events.append(json.loads(self.file.readline()))
                finally:
                    self.sock.settimeout(None)


ANSI = re.compile(r'\x1b\[[0-9;]*[A-Za-z]')


class Console:
    def __init__(self, proc, path, t0):
        self.lines = []
        self.cv = threading.Condition()
        self.t0 = t0
        self.log = open(path, 'w', buffering=1)
        self.proc = proc
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in iter(self.proc.stdout.readline, b''):
            t = time.monotonic()
            # without the colours of systemd's status lines
            text = ANSI.sub('', raw.decode('utf-8', 'replace').rstrip('\r\n'))
            self.log.write(f'{t - self.t0:9.3f} {text}\n')
            with self.cv:
                self.lines.append((t, text))
                self.cv.notify_all()
        with self.cv:
            self.lines.append((time.monotonic(), None))
            self.cv.notify_all()

    def wait(self, pattern, start=0):
        """The index and time of the first line from index start on that
        matches, or None once the console has closed."""
        rx = re.compile(pattern)
        with self.cv:
            i = start
            while True:
                while i < len(self.lines):
                    t, text = self.lines[i]
                    if text is None:
                        return None
                    if rx.search(text):
                        return i, t
                    i += 1
                self.cv.wait()


def main():
    out, boot = sys.argv[1], sys.argv[2]
    argv = sys.argv[sys.argv.index('--') + 1:]
    sock = os.path.join(out, 'qmp.sock')
    share = os.path.join(out, 'share')
    os.makedirs(os.path.join(share, 'go'), exist_ok=True)
    argv += ['-qmp', f'unix:{sock},server=on,wait=off', '-serial', 'stdio']
    with open(os.path.join(out, 'qemu.cmdline'), 'w') as f:
        f.write(' '.join(argv) + '\n')
    timings = open(os.path.join(out, 'timings.txt'), 'w', buffering=1)

    def note(key, value):
        timings.write(f'{key}: {value}\n')

    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(out, 'qemu.stderr'), 'w'))
    console = Console(proc, os.path.join(out, 'console.log'), t0)
    qmp = Qmp(sock)

    def add(dev_id, props):
        qmp.cmd('device_add', driver='scsi-hd', id=dev_id, **props)

    def delete(dev_id):
        qmp.cmd('device_del', id=dev_id)
        qmp.wait_event('DEVICE_DELETED', dev_id)

    actions = {f'add-{d}': (lambda d=d: add(d, dict(DISKS[d], **NETAPP)))
               for d in DISKS}
    actions.update({f'del-{d}': (lambda d=d: delete(d)) for d in DISKS})
    actions['del-path'] = lambda: delete('mp_b')
    actions['add-path'] = lambda: add('mp_b', PATH_B)

    ok = True
    try:
        seen = console.wait(r'Reached target .*[Mm]ulti-[Uu]ser')
        if seen:
            note('host_s_to_multi_user', f'{seen[1] - t0:.2f}')
        if boot == 'events':
            # the disk that comes after the boot's activation has given up on it
            sweep = console.wait(r'(Finished|Failed to start) pbba-activate\.service')
            if sweep:
                note('host_s_to_sweep_end', f'{sweep[1] - t0:.2f}')
                add('late', dict(DISKS['late'], **NETAPP))
                note('host_s_late_disk_added', f'{time.monotonic() - t0:.2f}')
        i = 0
        while True:
            seen = console.wait(r'PBBA-VM (step \S+|done)', i)
            if seen is None:
                break
            i = seen[0] + 1
            text = console.lines[seen[0]][1]
            if 'PBBA-VM done' in text:
                break
            name = text.split('PBBA-VM step ', 1)[1].split()[0]
            started = time.monotonic()
            actions[name]()
            note(f'step_{name}_s', f'{time.monotonic() - started:.3f}')
            open(os.path.join(share, 'go', name), 'w').close()
        proc.wait(timeout=120)
    except Exception as e:  # noqa: BLE001 - any failure ends the boot
        note('error', repr(e))
        ok = False
        proc.kill()
        proc.wait()
    note('host_s_total', f'{time.monotonic() - t0:.2f}')
    note('qemu_rc', proc.returncode)
    return proc.returncode if ok else 1


if __name__ == '__main__':
    sys.exit(main())
