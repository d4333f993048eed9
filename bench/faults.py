"""The faults row of bench/run (`--only faults`): a download and an upload
through outages of the service. The service is killed (SIGKILL) at points
spread over the transfer and started again on the same ports with its data
folder after a pause of 5 to 20 s; kestil-desktop is left to ride through
by itself. Reported per direction: the clean time, the time through the
outages against the clean time plus the time the service was away (target:
within 10 %), and the bytes the service was asked for, or sent, twice.
"""

import json
import os
import random
import shutil
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

MiB = 1024 * 1024
CHUNK = 8 * MiB


class Service:
    """A kestil-devserver on fixed ports that can be killed and started again."""

    def __init__(self, binary, data, api_port, storage_port):
        self.binary, self.data = binary, data
        self.api_port, self.storage_port = api_port, storage_port
        self.api = f"http://127.0.0.1:{api_port}"
        self.proc = None
        self.log = []  # every answered request of every life of the service

    def start(self):
        ports = self.data.parent / (self.data.name + ".ports.json")
        ports.unlink(missing_ok=True)
        self.proc = subprocess.Popen([str(self.binary), "--data", str(self.data), "--test-hooks",
                                      "--listen", f"127.0.0.1:{self.api_port}",
                                      "--storage-listen", f"127.0.0.1:{self.storage_port}",
                                      "--port-file", str(ports)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            if ports.exists() and ports.stat().st_size > 0:
                return
            time.sleep(0.025)
        raise RuntimeError("the service did not start")

    def requests(self):
        with urllib.request.urlopen(self.api + "/_test/requests") as r:
            return json.loads(r.read())["requests"]

    def kill(self):
        # What it answered so far; what it answers after this is cut.
        try:
            self.log += self.requests()
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.log += self.requests()
            self.proc.terminate()
            self.proc.wait()

    def put(self, path, body):
        req = urllib.request.Request(self.api + path, data=body, method="PUT",
                                     headers={"Content-Type": "application/json"})
        return urllib.request.urlopen(req).read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def range_bytes(log):
    """Bytes of every range the service was asked for, by first offset."""
    asked = {}
    for r in log:
        value = next((v for k, v in r.get("headers", {}).items() if k.lower() == "range"), None)
        if r["method"] != "GET" or not value or not value.startswith("bytes="):
            continue
        first, _, last = value[6:].partition("-")
        asked.setdefault(int(first), []).append(int(last) - int(first) + 1)
    return asked


def twice_download(log):
    return sum(sum(lengths[1:]) for lengths in range_bytes(log).values())


def twice_upload(log, part_size):
    sent = {}
    for r in log:
        if r["method"] == "PUT" and (r["path"].startswith("/api/upload/part/") or r["origin"] == "storage"):
            sent[r["path"]] = sent.get(r["path"], 0) + 1
    return sum(n - 1 for n in sent.values()) * part_size


def transfer(bench, service, argv, progress, total, outages):
    """Runs argv; kills the service when progress() passes each point of
    `outages` ([(fraction, seconds)]). Returns (wall, seconds away)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    away = 0.0
    pending = list(outages)
    while proc.poll() is None:
        if pending and service.proc.poll() is None:
            try:
                done = progress()
            except OSError:
                done = 0
            if done >= pending[0][0] * total:
                _, seconds = pending.pop(0)
                service.kill()
                time.sleep(seconds)
                away += seconds
                service.start()
        time.sleep(0.05)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[3]} ended with {proc.returncode}")
    return wall, away


def run_faults(bench, size, outages, seed=1):
    """Measures both directions clean and through `outages` outages; returns
    the rows of the table."""
    rng = random.Random(seed)
    plan = [((i + 1) / (outages + 1), rng.uniform(5, 20)) for i in range(outages)]
    work = bench.work / "faults"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    source = bench.make_file(size)
    rows = []
    for direction in ("download", "upload"):
        result = {}
        for kind in ("clean", "outages"):
            service = Service(bench.devserver, work / f"{direction}-{kind}", free_port(), free_port())
            service.start()
            service.put("/_test/flags", json.dumps({"verificationPendingPolls": 0,
                                                    "anonymousMaxFileSize": 1 << 40}).encode())
            bench.fresh_home(f"faults-{direction}-{kind}")
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            if direction == "download":
                with open(source, "rb") as f:
                    link = json.loads(service.put("/_test/files?name=f.bin", f.read()))["url"]
                argv = [str(bench.desktop), "--server", service.api, "download", link, "-o", str(out / "f.bin")]
                def progress(service=service):
                    return len(range_bytes(service.log + service.requests())) * CHUNK
            else:
                argv = [str(bench.desktop), "--server", service.api, "upload", str(source)]
                def progress(service=service):
                    parts = {r["path"] for r in service.log + service.requests() if r["method"] == "PUT"}
                    return len(parts) * 10 * MiB
            wall, away = transfer(bench, service, argv, progress, size, plan if kind == "outages" else [])
            service.stop()
            twice = twice_download(service.log) if direction == "download" else twice_upload(service.log, 10 * MiB)
            result[kind] = (wall, away, twice)
            shutil.rmtree(service.data, ignore_errors=True)
        clean, faulty = result["clean"], result["outages"]
        rows.append({"direction": direction, "size": size, "outages": outages, "clean_s": clean[0],
                     "total_s": faulty[0], "away_s": faulty[1], "ratio": faulty[0] / (clean[0] + faulty[1]),
                     "twice_bytes": faulty[2]})
    source.unlink()
    return rows


def table(rows):
    lines = ["| direction | size | outages | clean | away | total | total ÷ (clean + away) | bytes twice |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['direction']} | {r['size'] // MiB} MiB | {r['outages']} | {r['clean_s']:.1f} s "
                     f"| {r['away_s']:.1f} s | {r['total_s']:.1f} s | {r['ratio']:.2f} "
                     f"{'✓' if r['ratio'] <= 1.10 else '✗'} | {r['twice_bytes'] // MiB} MiB |")
    return "\n".join(lines)
