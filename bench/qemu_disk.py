"""The QEMU backend's disk at the first start: how long from the wrapper's
exec until QEMU runs, and how much the slot holds by then, for job images of
1 GB and 4 GB, for the first task on the host (which converts the image into
the shared base) and a second one (an overlay on that base); beside them the
per-slot conversion (the cache made unusable) and the small test guest.

The big images are the test guest grown as a raw disk (truncate) with random
data after its own disk (512 MB in the 1 GB image, 2 GB in the 4 GB one),
converted to VDI. Each task's slot links to the one image, as a client's
slot links to the project's file. The time is from the client stand-in's
launch to QEMU's pid file in the slot; the slot's disk use is the allocated
blocks of every file in it then (the image's link counts as a link).
"""

import os
import shutil
import subprocess
import time

DISK_JOB = """<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>128</memory_size_mb>
  <enable_shared_directory/>
  <completion_trigger_file>done.txt</completion_trigger_file>
</vbox_job>
"""


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def grow_image(guest, out, size_mb, random_mb):
    raw = out + ".raw"
    _run(["qemu-img", "convert", "-O", "raw", guest, raw])
    own_mb = (os.path.getsize(raw) + (1 << 20) - 1) >> 20
    _run(["truncate", "-s", f"{size_mb}M", raw])
    _run(["dd", "if=/dev/urandom", f"of={raw}", "bs=1M", f"count={random_mb}", f"seek={own_mb}",
          "conv=notrunc", "status=none"])
    _run(["qemu-img", "convert", "-O", "vdi", raw, out])
    os.unlink(raw)
    return {"virtual_mb": size_mb, "random_mb": random_mb,
            "vdi_allocated_mb": round(os.stat(out).st_blocks * 512 / 2**20, 1)}


def slot_bytes(slot):
    total = 0
    for root, dirs, files in os.walk(slot):
        for name in files + dirs:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


class DiskTask:
    """One wrapper on QEMU under the client stand-in; its slot links to
    `image`; `cache` is its base disk cache."""

    def __init__(self, build, base, name, image, cache, steps):
        self.base = os.path.join(base, name)
        self.slot = os.path.join(self.base, "slot")
        job = os.path.join(self.base, "job")
        os.makedirs(os.path.join(job, "shared"))
        with open(os.path.join(job, "vbox_job.xml"), "w") as f:
            f.write(DISK_JOB)
        shutil.copyfile(steps, os.path.join(job, "shared", "workunit.steps"))
        os.symlink(image, os.path.join(job, "vm_image.vdi"))
        argv = [build.client, "--slot", self.slot, "--job", job, "--no-live", "--quiet",
                "--report", os.path.join(self.base, "report.json"),
                "--env", "TANQUIL_QEMU_BASE_CACHE=" + cache, "--timeout", "600",
                "--set", "checkpoint_period=100000", "--set", "result_name=" + name,
                "--set", "wu_name=" + name, "--", build.tanquil, "--hypervisor", "qemu"]
        self.t0 = time.time()
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def qemu_started(self, timeout):
        """Seconds from the launch to QEMU's pid file, and the slot's bytes then."""
        end = self.t0 + timeout
        while time.time() < end:
            try:
                for e in os.listdir(self.slot):
                    pid = os.path.join(self.slot, e, "pid")
                    if e.startswith("orvex_") and os.path.exists(pid):
                        with open(pid) as f:
                            if f.read().strip():
                                t = time.time() - self.t0
                                return round(t, 3), slot_bytes(self.slot)
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.005)
        return None, None

    def log_figure(self, prefix):
        try:
            with open(os.path.join(self.slot, "stderr.txt"), errors="replace") as f:
                for line in f:
                    if prefix in line:
                        return float(line.split(prefix, 1)[1].split()[0])
        except (OSError, ValueError):
            pass
        return None

    def finish(self):
        try:
            with open(os.path.join(self.slot, "shared", "done.txt"), "w") as f:
                f.write("0\n")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def section_qemu_disk(base, quick, build, guest, log):
    if not (shutil.which("qemu-system-x86_64") and shutil.which("qemu-img")):
        return "not measured: QEMU is not installed"
    if not guest:
        return "not measured: no test guest (scripts/build-test-guest.sh builds it)"
    os.makedirs(base)
    steps = os.path.join(base, "workunit.steps")
    with open(steps, "w") as f:
        f.write("0 counter counter.txt\n")
    sizes = [("256MB", 256, 64)] if quick else [("1GB", 1024, 512), ("4GB", 4096, 2048)]
    out = {}

    def pair(name, image, cache, made="Base disk made in "):
        """A first task, then a second one while the first runs."""
        first = DiskTask(build, base, f"{name}_first", image, cache, steps)
        second = None
        try:
            t1, b1 = first.qemu_started(600)
            second = DiskTask(build, base, f"{name}_second", image, cache, steps)
            t2, b2 = second.qemu_started(600)
        finally:
            for t in (first, second):
                if t:
                    t.finish()
        return {"first_exec_to_qemu_s": t1, "first_slot_mb": _mb(b1),
                "second_exec_to_qemu_s": t2, "second_slot_mb": _mb(b2),
                "disk_made_s": first.log_figure(made)}

    for label, size_mb, random_mb in sizes:
        image = os.path.join(base, f"image_{label}.vdi")
        log(f"qemu_disk: building the {label} image")
        r = {"image": grow_image(guest, image, size_mb, random_mb)}
        cache = os.path.join(base, f"cache_{label}")
        # A cache under a regular file cannot be made: every slot converts.
        # That pair runs first: on this machine the first big conversion
        # after the image was written runs several times faster than the
        # ones after it, which would favour whichever came first.
        blocker = os.path.join(base, f"blocker_{label}")
        with open(blocker, "w") as f:
            f.write("x")
        log(f"qemu_disk: {label}, per-slot conversion")
        r["per_slot"] = pair(f"{label}_slot", image, os.path.join(blocker, "cache"),
                             "Disk image converted in ")
        log(f"qemu_disk: {label}, shared base")
        r["shared"] = pair(f"{label}_shared", image, cache)
        r["cache_mb"] = _mb(sum(os.stat(os.path.join(cache, n)).st_blocks * 512
                                for n in os.listdir(cache))) if os.path.isdir(cache) else None
        os.unlink(image)
        out[label] = r
    log("qemu_disk: the test guest itself, shared base")
    out["test_guest"] = pair("guest_shared", guest, os.path.join(base, "cache_guest"))
    return out


def _mb(b):
    return None if b is None else round(b / 2**20, 2)


def table_rows(qd, fmt):
    rows = []
    if not isinstance(qd, dict):
        return [("QEMU disk", fmt(qd))]
    for label, r in qd.items():
        if label == "test_guest":
            rows.append(("QEMU disk, test guest: exec to QEMU first / second task (s)",
                         f"{fmt(r.get('first_exec_to_qemu_s'))} / {fmt(r.get('second_exec_to_qemu_s'))}"))
            continue
        im = r.get("image") or {}
        rows.append((f"QEMU disk, {label} image: VDI allocated (MB)", fmt(im.get("vdi_allocated_mb"))))
        for way, title in (("shared", "shared base"), ("per_slot", "per-slot conversion")):
            w = r.get(way) or {}
            rows.append((f"QEMU disk, {label}, {title}: exec to QEMU first / second task (s)",
                         f"{fmt(w.get('first_exec_to_qemu_s'))} / {fmt(w.get('second_exec_to_qemu_s'))}"))
            rows.append((f"QEMU disk, {label}, {title}: slot disk use at start first / second (MB)",
                         f"{fmt(w.get('first_slot_mb'))} / {fmt(w.get('second_slot_mb'))}"))
        rows.append((f"QEMU disk, {label}: base made in / per-slot conversion (s)",
                     f"{fmt((r.get('shared') or {}).get('disk_made_s'))} / "
                     f"{fmt((r.get('per_slot') or {}).get('disk_made_s'))}"))
        rows.append((f"QEMU disk, {label}: cache size (MB)", fmt(r.get("cache_mb"))))
    return rows
