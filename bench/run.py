#!/usr/bin/env python3
"""Side-by-side transfer benchmark of kestil-desktop against aria2c, curl and
nginx on loopback. Started by bench/run, which installs and builds first.

Every row is one command line. For each file size the rows of one group
(download, upload, small: publishing and the envelope) run in rounds, one
after another inside a round (so a busy machine weighs on all of them
alike); the first round is a warm-up and is dropped. A group holds the
shared build lock while it is measured, so nobody's build runs beside it.
Each run records, through GNU time, wall time, CPU seconds, peak RSS and the
bytes read from disk; download rows also the time from the last write into
the part file to its rename into place (inotify). The summary holds medians,
the ratios the targets are stated in, a CSV of every run and a gnuplot
chart, under bench/results/<time>/.
"""

import argparse
import base64
import ctypes
import datetime
import fcntl
import functools
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import struct
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MiB = 1024 * 1024
SLICE = 64 * MiB          # the largest part the storage takes, for curl -T
CLIENT_PART = 10 * MiB    # kestil-desktop's preferred part size
CHUNK = 8 * MiB           # kestil-desktop's download chunk
PART_SUFFIX = ".kestil-vo.part"  # beside a download's target until it is verified
SITE_FILES, SITE_FILE_SIZE = 300, 64 * 1024
CPU_SIZE = 512 * MiB      # the download whose CPU seconds are counted against separate tools


class Run:
    """One measured run of a row."""

    def __init__(self, wall, cpu_s, rss_kib, read_bytes, tail_s):
        self.wall, self.cpu_s, self.rss_kib = wall, cpu_s, rss_kib
        self.read_bytes, self.tail_s = read_bytes, tail_s


class Row:
    """One measured command. `argv` (a list, or a function giving one) runs
    under GNU time; `before` and `after` run outside the clock (fresh
    folders, server switches, clean-up).

    What the summary compares it with: `refs`, a list of (row name of the
    same size, "time" or "speed", limit), a time ratio that must stay at or
    below the limit or a throughput ratio at or above it; `hashed`, the bytes
    each algorithm must go through ({"sha256": n, ...}), which make its CPU
    floor; `rss_limit` in KiB; `parallel`, whose chunks the tail after the
    last byte may hash; `cold`, files dropped from the page cache before each
    run, whose reads must stay within 1.02 × the size; `watch`, the target
    file of a download, whose last write and rename are timed. `prepare`
    runs once before the first round, only when the row is selected."""

    def __init__(self, group, name, size, argv, before=None, after=None, nbytes=None, rss_limit=None,
                 refs=(), hashed=None, parallel=None, cold=(), watch=None, prepare=None):
        self.group, self.name, self.size, self.argv = group, name, size, argv
        self.before, self.after, self.prepare = before, after, prepare
        self.nbytes = nbytes if nbytes is not None else size
        self.rss_limit, self.refs, self.hashed = rss_limit, list(refs), hashed or {}
        self.parallel, self.cold, self.watch = parallel, list(cold), watch
        self.runs = []

    def key(self):
        return f"{self.group} {self.size // MiB} MiB: {self.name}" if self.size else f"{self.group}: {self.name}"


class RenameWatch:
    """Times, through inotify on the target's folder, the last write into the
    download's part file and the moment the verified file appears under its
    name (a rename, or a link on file systems without one)."""

    IN_MODIFY, IN_CREATE, IN_MOVED_TO = 0x2, 0x100, 0x80

    def __init__(self, target):
        self.part, self.final = (Path(target).name + PART_SUFFIX).encode(), Path(target).name.encode()
        self.last_write = self.placed = None
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        mask = self.IN_MODIFY | self.IN_CREATE | self.IN_MOVED_TO
        if self.fd < 0 or libc.inotify_add_watch(self.fd, str(Path(target).parent).encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        poll = select_poll(self.fd)
        while True:
            ready = poll.poll(50)
            now = time.monotonic()
            if not ready:
                if self.stopping:
                    return
                continue
            try:
                buf = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                continue
            at = 0
            while at + 16 <= len(buf):
                _, mask, _, length = struct.unpack_from("iIII", buf, at)
                name = buf[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if mask & self.IN_MODIFY and name == self.part:
                    self.last_write = now
                elif mask & (self.IN_MOVED_TO | self.IN_CREATE) and name == self.final and self.placed is None:
                    self.placed = now

    def tail(self):
        """Seconds from the last write to the rename, or None."""
        self.stopping = True
        self.thread.join()
        os.close(self.fd)
        if self.last_write is None or self.placed is None:
            return None
        return max(self.placed - self.last_write, 0.0)


def select_poll(fd):
    import select
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    return poll


def drop_from_cache(paths):
    """Leaves the files on disk only, so the next read of them is a cold one."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def openssl_speeds():
    """Single-core throughput in bytes/s of the algorithms the floors use,
    on 1 MiB blocks (the envelope's piece; large enough for the others)."""
    speeds = {}
    for algo, label in (("sha256", "sha256"), ("md5", "md5"), ("aes-256-gcm", "AES-256-GCM")):
        out = subprocess.run(["openssl", "speed", "-evp", algo, "-bytes", str(MiB), "-seconds", "2"],
                             capture_output=True, text=True).stdout
        lines = [l for l in out.splitlines() if l.lower().startswith(label.lower())]
        value = lines[-1].split()[-1] if lines else "0k"
        speeds[algo] = float(value.rstrip("k")) * 1000
        print(f"openssl speed -evp {algo}: {speeds[algo] / 1e6:.0f} MB/s", flush=True)
    return speeds


class BuildLock:
    """The machine's shared build lock, held while a group is measured so
    that no build runs beside it, and let go between groups."""

    def __init__(self, path):
        self.path, self.fd = path, None

    def __enter__(self):
        if self.path:
            self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
            t0 = time.monotonic()
            fcntl.flock(self.fd, fcntl.LOCK_EX)
            waited = time.monotonic() - t0
            if waited > 1:
                print(f"  (waited {waited:.0f} s for {self.path})", flush=True)
        return self

    def __exit__(self, *exc):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build)
        self.desktop = self.build / "programs" / "kestil-desktop"
        self.envelope = self.build / "bench" / "envelope" / "kestil-envelope-bench"
        self.devserver = Path(args.devserver) if args.devserver else self.build / "devserver" / "kestil-devserver"
        self.work = Path(tempfile.mkdtemp(prefix="kestil-bench-", dir=args.tmp))
        self.procs = {}
        self.api = None
        self.nginx_url = None
        self.seed_objects = set()
        self.speeds = {}
        self.sites_api = None

    # ---- servers ---------------------------------------------------------------------

    def start_devserver(self, name="service"):
        """Starts a service with its data in work/NAME; returns its API address.
        Addresses handed out before the clock starts must outlive the run, and
        only the real verification counts, no artificial "pending" answers."""
        data, ports = self.work / name, self.work / f"{name}.ports.json"
        ports.unlink(missing_ok=True)
        log = open(self.work / f"{name}.log", "w")
        p = subprocess.Popen([str(self.devserver), "--data", str(data), "--test-hooks", "--port-file", str(ports)],
                             stdout=log, stderr=subprocess.STDOUT)
        self.procs[name] = p
        for _ in range(200):
            if ports.exists() and ports.stat().st_size > 0:
                break
            time.sleep(0.05)
        api = json.loads(ports.read_text())["apiURL"]
        self.flags({"directURLTTLSeconds": 7 * 24 * 3600, "verificationPendingPolls": 0,
                    "anonymousMaxFileSize": 1 << 40}, api)
        return api

    def stop_server(self, name):
        p = self.procs.pop(name, None)
        if p:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    def start_nginx(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            print("nginx is not installed; its rows are left out", file=sys.stderr)
            return
        root = self.work / "www"
        root.mkdir(exist_ok=True)
        conf = self.work / "nginx.conf"
        port = free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf.write_text(
            f"{user}daemon off;\nworker_processes 2;\npid {self.work}/nginx.pid;\n"
            f"error_log {self.work}/nginx-error.log;\nevents {{ worker_connections 256; }}\n"
            f"http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            f"  client_body_temp_path {self.work}/nginx-tmp;\n  proxy_temp_path {self.work}/nginx-tmp;\n"
            f"  fastcgi_temp_path {self.work}/nginx-tmp;\n  uwsgi_temp_path {self.work}/nginx-tmp;\n"
            f"  scgi_temp_path {self.work}/nginx-tmp;\n"
            f"  server {{ listen 127.0.0.1:{port}; root {root}; }}\n}}\n")
        self.procs["nginx"] = subprocess.Popen([nginx, "-p", str(self.work), "-c", str(conf)],
                                               stdout=subprocess.DEVNULL, stderr=open(self.work / "nginx.out", "w"))
        self.nginx_url = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(self.nginx_url + "/", timeout=1)
            except urllib.error.HTTPError:
                return  # 403/404: it answers
            except OSError:
                time.sleep(0.05)
                continue
            return

    def flags(self, flags, api=None):
        req = urllib.request.Request((api or self.api) + "/_test/flags", data=json.dumps(flags).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req).read()

    def api_json(self, path, body=None, headers=None, method=None, api=None):
        data = json.dumps(body).encode() if body is not None else None
        h = {"Content-Type": "application/json", **(headers or {})}
        req = urllib.request.Request((api or self.api) + path, data=data, headers=h, method=method)
        return json.loads(urllib.request.urlopen(req).read())

    def stop(self):
        for name in reversed(list(self.procs)):
            self.stop_server(name)
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- files -----------------------------------------------------------------------

    def make_file(self, size):
        path = self.work / f"source-{size // MiB}M.bin"
        print(f"creating {size // MiB} MiB of random bytes", flush=True)
        with open("/dev/urandom", "rb") as src, open(path, "wb") as out:
            left = size
            while left:
                out.write(src.read(min(left, 8 * MiB)))
                left -= min(left, 8 * MiB)
        return path

    def seed(self, path):
        """Stores the file as a finished link; returns (link, storage address)."""
        out = subprocess.run(["curl", "-fsS", "-XPUT", "-T", str(path), self.api + "/_test/files?name=" + path.name],
                             check=True, capture_output=True, text=True).stdout
        link = json.loads(out)["url"]
        self.seed_objects = set(os.listdir(self.work / "service" / "objects"))
        head = subprocess.run(["curl", "-fsSI", "-H", "Kestil-Download-Mode: direct", link],
                              check=True, capture_output=True, text=True).stdout
        direct = re.search(r"(?im)^kestil-direct-url:\s*(\S+)", head).group(1)
        return link, direct

    def slice_file(self, path, size):
        """The file cut into 64 MiB slices (the largest part the storage
        takes), for the curl -T rows."""
        folder = self.work / f"slices-{size // MiB}M"
        folder.mkdir(exist_ok=True)
        pieces = []
        with open(path, "rb") as src:
            for n in range(1, (size + SLICE - 1) // SLICE + 1):
                pieces.append(folder / f"s{n:04d}")
                pieces[-1].write_bytes(src.read(SLICE))
        return pieces

    def curl_grants(self, pieces, part_size, tag):
        """Asks the service for a storage address for each piece, as the parts
        of one upload, so the curl -T rows only send bytes while the clock
        runs. Returns a file of "PATH MD5 ADDRESS" lines."""
        self.flags({"partSize": part_size, "directUpload": True})
        total = sum(p.stat().st_size for p in pieces)
        prep = self.api_json("/api/upload/prepare", {"filename": f"{tag}.bin", "size": total, "mode": "multipart",
                                                     "expiresAt": "", "sourceChecksum": ""})
        lines = []
        for n, piece in enumerate(pieces, 1):
            data = piece.read_bytes()
            md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
            sha = base64.b64encode(hashlib.sha256(data).digest()).decode()
            grant = self.api_json(f"/api/upload/direct/{prep['id']}/parts/{n}",
                                  {"checksum": "sha256 " + sha, "md5": md5},
                                  headers={"Upload-Token": prep["uploadToken"]})
            lines.append(f"{piece} {md5} {grant['URL']}\n")
        self.flags({"partSize": 0})
        puts = self.work / f"puts-{tag}.txt"
        puts.write_text("".join(lines))
        return puts

    def clean_uploads(self):
        """Drops what the upload rows stored, so 4 GiB rows do not fill the disk."""
        data = self.work / "service"
        for name in os.listdir(data / "objects"):
            if name not in self.seed_objects:
                (data / "objects" / name).unlink(missing_ok=True)
        for sub in ("direct", "parts"):
            shutil.rmtree(data / sub, ignore_errors=True)
            (data / sub).mkdir(exist_ok=True)

    # ---- rows --------------------------------------------------------------------------

    def fresh_home(self, tag):
        home = self.work / "home" / tag
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir(parents=True)
        os.environ["KESTIL_VO_HOME"] = str(home)

    def download_rows(self, size, link, direct, nginx_file):
        out = self.work / "out"

        def clear():
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()

        pipeline = 'curl -fsS -o "$1" "$2" && sync && openssl dgst -sha256 "$1" >/dev/null'
        curl = "curl -o && sync && openssl sha256"
        rows = []
        for n in (3, 16):
            def fresh(n=n):
                clear()
                self.fresh_home(f"download-{n}")
            aria_name = f"aria2c -x{n} -s{n} -k8M"
            rows.append(Row("download", f"kestil-desktop -p{n}", size,
                            [str(self.desktop), "--server", self.api, "--parallel", str(n), "download", link,
                             "-o", str(out / "k.bin")], before=fresh, after=clear,
                            rss_limit=32 * 1024 + n * CHUNK // 1024, parallel=n, watch=out / "k.bin",
                            # every chunk's digest for the record, and the whole file's
                            hashed={"sha256": 2 * size},
                            refs=[(aria_name, "time", 1.0), (curl, "time", 0.5)]))
            aria = ["aria2c", "-q", f"-x{n}", f"-s{n}", "-k8M", "--allow-overwrite=true", "--file-allocation=none",
                    "-d", str(out), "-o", "a.bin"]
            rows.append(Row("download", aria_name, size, aria + [direct], before=clear, after=clear))
            if nginx_file:
                rows.append(Row("download", aria_name + " (nginx)", size, aria + [nginx_file],
                                before=clear, after=clear))
        rows.append(Row("download", curl, size, ["sh", "-c", pipeline, "sh", str(out / "c.bin"), direct],
                        before=clear, after=clear))
        if nginx_file:
            rows.append(Row("download", curl + " (nginx)", size,
                            ["sh", "-c", pipeline, "sh", str(out / "c.bin"), nginx_file], before=clear, after=clear))
        return rows

    def cpu_rows(self, size, link, direct):
        """A download's CPU seconds: kestil-desktop with parallelism 3 (every
        chunk's digest, the whole file's, the flushes) against the floor of
        separate tools: curl to a file, then openssl's SHA-256 of it twice
        (the chunk digests and the whole file's, each reading the file)."""
        out = self.work / "out"

        def clear():
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()

        def fresh():
            clear()
            self.fresh_home("cpu")
        floor = "curl -o && openssl sha256 twice"
        pipeline = 'curl -fsS -o "$1" "$2" && openssl dgst -sha256 "$1" >/dev/null && ' \
                   'openssl dgst -sha256 "$1" >/dev/null'
        return [Row("cpu", "kestil-desktop -p3", size,
                    [str(self.desktop), "--server", self.api, "--parallel", "3", "download", link,
                     "-o", str(out / "k.bin")], before=fresh, after=clear, hashed={"sha256": 2 * size},
                    rss_limit=32 * 1024 + 3 * CHUNK // 1024, refs=[(floor, "cpu", 0.8)]),
                Row("cpu", floor, size, ["sh", "-c", pipeline, "sh", str(out / "c.bin"), direct],
                    before=clear, after=clear, hashed={"sha256": 2 * size})]

    def upload_rows(self, size, path):
        """Every upload run starts with the source (or curl's slices of it)
        out of the page cache, so the disk reads count how often it is read."""
        slices = [self.work / f"slices-{size // MiB}M" / f"s{n:04d}" for n in range(1, (size + SLICE - 1) // SLICE + 1)]
        puts = self.work / f"puts-slices-{size // MiB}M.txt"

        @functools.cache
        def grants():
            self.curl_grants(self.slice_file(path, size), SLICE, f"slices-{size // MiB}M")

        rows = []
        for n in (3, 16):
            curl = f"curl -T 64 MiB slices, {n} at a time"
            for way in ("relay", "direct"):
                def before(n=n, way=way):
                    self.flags({"directUpload": way == "direct"})
                    self.fresh_home(f"upload-{way}-{n}")
                    drop_from_cache([path])
                rows.append(Row("upload", f"kestil-desktop {way} -p{n}", size,
                                [str(self.desktop), "--server", self.api, "--parallel", str(n), "upload", str(path)],
                                before=before, after=self.clean_uploads, cold=[path],
                                rss_limit=32 * 1024 + n * CLIENT_PART // 1024,
                                # each part's digest (and MD5 for storage) and the whole file's
                                hashed={"sha256": 2 * size, **({"md5": size} if way == "direct" else {})},
                                refs=[(curl, "speed", 0.9)]))
            put = 'curl -fsS -o /dev/null -X PUT -T "$0" -H "Content-MD5: $1" -H "Content-Type: application/octet-stream" "$2"'
            rows.append(Row("upload", curl, size, ["sh", "-c", f'xargs -P {n} -L 1 sh -c \'{put}\' <"$0"', str(puts)],
                            before=lambda: drop_from_cache(slices), after=self.clean_uploads, cold=slices,
                            prepare=grants))
        return rows

    @functools.cache
    def site_folder(self, file_size):
        """A folder of 300 files of `file_size` in 10 folders of two levels,
        each with its own bytes; returns (folder, files)."""
        folder = self.work / f"site-{file_size // 1024}K"
        files = []
        for i in range(SITE_FILES):
            f = folder / f"group{i % 10}" / f"part{i % 3}" / f"file{i}.bin"
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_bytes(os.urandom(file_size))
            files.append(f)
        return folder, files

    @functools.cache
    def site_puts(self, file_size):
        """A curl config sending the site folder's files one after another to
        storage addresses of the service, fetched before the clock."""
        _, files = self.site_folder(file_size)
        puts = self.curl_grants(files, file_size, f"site-{file_size // 1024}K")
        blocks = []
        for line in puts.read_text().splitlines():
            piece, md5, url = line.split(" ")
            blocks.append(f'upload-file = "{piece}"\nurl = "{url}"\noutput = "/dev/null"\nfail\n'
                          f'header = "Content-MD5: {md5}"\nheader = "Content-Type: application/octet-stream"\n')
        config = self.work / f"site-curl-{file_size // 1024}K.cfg"
        config.write_text("next\n".join(blocks))
        return config

    def fresh_sites_service(self):
        """A publishing run's own service: its state grows with every stored
        file, so each run starts anew. Returns its API address."""
        self.stop_server("sites")
        shutil.rmtree(self.work / "sites", ignore_errors=True)
        self.sites_api = self.start_devserver("sites")
        self.fresh_home("publish")
        return self.sites_api

    def publish_row(self, group, name, file_size, refs):
        folder = lambda: self.site_folder(file_size)[0]
        return Row(group, name, 0, lambda: [str(self.desktop), "--server", self.sites_api, "publish", str(folder())],
                   before=self.fresh_sites_service, after=lambda: self.stop_server("sites"),
                   nbytes=SITE_FILES * file_size, refs=refs, prepare=folder)

    def site_rows(self):
        """Publishing a folder of 300 files of 64 KiB (each an upload of its
        own, with the site's prepare and completion) against curl sending the
        same 300 files one after another to storage addresses of the service
        (one process, one connection, addresses fetched before the clock)."""
        curl = f"curl -T {SITE_FILES} files in sequence"
        config = lambda: self.site_puts(SITE_FILE_SIZE)
        return [self.publish_row("small", f"kestil-desktop publish {SITE_FILES} × 64 KiB", SITE_FILE_SIZE,
                                 [(curl, "time", None)]),
                Row("small", curl, 0, lambda: ["curl", "-fsS", "-K", str(config())], after=self.clean_uploads,
                    nbytes=SITE_FILES * SITE_FILE_SIZE, prepare=config)]

    @functools.cache
    def published_site(self, file_size):
        """The site folder stored in the main service as a ready site (files
        seeded through the test hooks); returns (site link, curl config that
        fetches every file's storage address into OUT/PATH)."""
        folder, files = self.site_folder(file_size)
        entries, done = [], []
        for f in files:
            rel = f.relative_to(folder).as_posix()
            req = urllib.request.Request(self.api + "/_test/files?name=" + f.name, data=f.read_bytes(), method="PUT",
                                         headers={"Content-Type": "application/octet-stream"})
            seeded = json.loads(urllib.request.urlopen(req).read())
            entries.append({"path": rel, "size": file_size, "contentType": "application/octet-stream"})
            done.append({"relativePath": rel, "fileId": seeded["id"]})
        site = self.api_json("/api/site/prepare", {"siteName": folder.name, "files": entries, "expiresAt": ""})
        link = self.api_json("/api/site/complete", {"siteId": site["siteId"], "siteToken": site["siteToken"],
                                                    "files": done})["siteUrl"]
        blocks = []
        for entry, d in zip(entries, done):
            head = urllib.request.Request(self.api + "/d/" + d["fileId"], method="HEAD",
                                          headers={"Kestil-Download-Mode": "direct"})
            direct = urllib.request.urlopen(head).headers["Kestil-Direct-URL"]
            blocks.append(f'url = "{direct}"\noutput = "{self.work / "out" / entry["path"]}"\n')
        config = self.work / f"site-get-{file_size // 1024}K.cfg"
        config.write_text("".join(blocks))
        # The upload rows' clean-up keeps these objects too.
        self.seed_objects = set(os.listdir(self.work / "service" / "objects"))
        return link, config

    def folder_rows(self):
        """Many files at once: a site of 300 files of 64 KiB and of 1 MiB,
        downloaded as a folder against curl fetching the same 300 storage
        addresses three at a time, then sync and openssl's SHA-256 of them all
        (the same guarantee, done by the shell); and published against it
        of the 300 files followed by one curl sending them one after another
        into the same service."""
        out = self.work / "out"

        def clear():
            shutil.rmtree(out, ignore_errors=True)

        rows = []
        for file_size, label, limit in ((64 * 1024, "64 KiB", 2.0), (MiB, "1 MiB", 1.5)):
            files = f"{SITE_FILES} × {label}"
            nbytes = SITE_FILES * file_size
            site = functools.partial(self.published_site, file_size)
            curl_get = f"curl -Z --parallel-max 3 && sync && openssl sha256 {files}"

            def fresh(file_size=file_size):
                clear()
                self.fresh_home(f"folder-{file_size}")
            rows.append(Row("folder", f"kestil-desktop download {files}", 0,
                            lambda site=site: [str(self.desktop), "--server", self.api, "download", site()[0],
                                               "-o", str(out)],
                            before=fresh, after=clear, nbytes=nbytes, refs=[(curl_get, "time", limit)],
                            prepare=site))
            get = 'curl -fsS -Z --parallel-max 3 --create-dirs -K "$0" && sync && cd "$1" && ' \
                  'find . -type f -exec openssl dgst -sha256 {} + >/dev/null'
            rows.append(Row("folder", curl_get, 0, lambda site=site: ["sh", "-c", get, str(site()[1]), str(out)],
                            before=clear, after=clear, nbytes=nbytes, prepare=site))
            curl_put = f"openssl sha256 && curl -T {files} in sequence"
            rows.append(self.publish_row("folder", f"kestil-desktop publish {files}", file_size,
                                         [(curl_put, "time", limit)]))
            put = 'cd "$0" && find . -type f -exec openssl dgst -sha256 {} + >/dev/null && curl -fsS -K "$1"'
            config = functools.partial(self.site_puts, file_size)
            rows.append(Row("folder", curl_put, 0,
                            lambda file_size=file_size, config=config:
                            ["sh", "-c", put, str(self.site_folder(file_size)[0]), str(config())],
                            after=self.clean_uploads, nbytes=nbytes, prepare=config))
        return rows

    def envelope_rows(self, size, path):
        """Sealing and opening one envelope (key derivation included) against
        openssl's AES-256-GCM throughput on the same machine."""
        sealed, opened, ready = self.work / "sealed.ksenc", self.work / "opened", self.work / "ready.ksenc"

        def prepare():
            subprocess.run([str(self.envelope), "seal", str(path), str(ready)], check=True, stdout=subprocess.DEVNULL)
        return [Row("small", "envelope seal", size, [str(self.envelope), "seal", str(path), str(sealed)],
                    after=lambda: sealed.unlink(missing_ok=True), hashed={"aes-256-gcm": size}),
                Row("small", "envelope open", size, [str(self.envelope), "open", str(ready), str(opened)],
                    after=lambda: shutil.rmtree(opened, ignore_errors=True), hashed={"aes-256-gcm": size},
                    prepare=prepare)]

    # ---- running -----------------------------------------------------------------------

    def measure(self, row):
        if row.before:
            row.before()
        argv = row.argv() if callable(row.argv) else row.argv
        tfile = self.work / "time.txt"
        log = self.work / "run.log"
        watch = RenameWatch(row.watch) if row.watch else None
        with open(log, "w") as out:
            rc = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M %I", "-o", str(tfile)] + argv,
                                stdout=out, stderr=subprocess.STDOUT).returncode
        tail = watch.tail() if watch else None
        if rc != 0:
            sys.exit(f"{row.key()} failed:\n{log.read_text()[-2000:]}")
        wall, user, sys_, rss, blocks = tfile.read_text().split()[-5:]
        if row.after:
            row.after()
        # %I counts file-system input in 512-byte blocks: the read_bytes of
        # /proc/PID/io, summed over the process and what it waited for.
        return Run(max(float(wall), 0.01), float(user) + float(sys_), int(rss), int(blocks) * 512, tail)

    def run_groups(self, groups, rounds, written):
        """Measures the groups of one size, holding the build lock for each
        group (or, with --lock-scope size, once for all of them)."""
        for rows in groups:
            for row in rows:
                if row.prepare:
                    row.prepare()
        per_size = self.args.lock_scope == "size"
        with BuildLock(self.args.lock if per_size else None):
            for rows in groups:
                with BuildLock(None if per_size else self.args.lock):
                    if not self.speeds:
                        self.speeds = openssl_speeds()
                    print(f"{rows[0].key().split(':')[0]}: {len(rows)} rows, {rounds} runs each after a warm-up",
                          flush=True)
                    self.run_group(rows, rounds)
                written()

    def run_group(self, rows, rounds):
        for r in range(rounds + 1):
            label = "warm-up" if r == 0 else f"round {r}/{rounds}"
            for row in rows:
                run = self.measure(row)
                if r > 0:
                    row.runs.append(run)
                extra = f"  tail {run.tail_s * 1000:5.0f} ms" if run.tail_s is not None else ""
                extra += f"  read {run.read_bytes / MiB:5.0f} MiB" if row.cold else ""
                print(f"  {label:12} {row.key():58} {run.wall:7.2f} s  cpu {run.cpu_s / run.wall:4.2f}  "
                      f"rss {run.rss_kib // 1024:5d} MiB{extra}", flush=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mark(ok):
    return "✓" if ok else "✗"


def summarise(rows, speeds):
    """Medians per row (peaks for memory and disk reads) and every ratio a
    target is stated in, as figures and as table texts."""
    out = []
    by_name = {(r.size, r.name): r for r in rows}
    for r in rows:
        if not r.runs:
            continue
        wall = statistics.median(x.wall for x in r.runs)
        cpu_s = statistics.median(x.cpu_s for x in r.runs)
        rss = max(x.rss_kib for x in r.runs)
        s = {"row": r.key(), "group": r.group, "size_mib": r.size // MiB, "name": r.name, "runs": len(r.runs),
             "wall_s": wall, "mb_s": r.nbytes / wall / 1e6, "cpu": statistics.median(x.cpu_s / x.wall for x in r.runs),
             "cpu_s": cpu_s, "peak_rss_mib": rss // 1024, "floor_text": "", "rss_text": str(rss // 1024),
             "tail_text": "", "read_text": "", "ratio": ""}
        if r.hashed:
            s["floor_s"] = sum(n / speeds[algo] for algo, n in r.hashed.items())
            s["cpu_floor"] = cpu_s / s["floor_s"]
            transfer = r.group in ("download", "upload")
            s["floor_text"] = f"{s['cpu_floor']:.2f}" + (f" {mark(s['cpu_floor'] <= 1.3)}" if transfer else "")
        if r.rss_limit:
            s["rss_limit_mib"] = r.rss_limit // 1024
            s["rss_text"] = f"{rss // 1024} / {r.rss_limit // 1024} {mark(rss <= r.rss_limit)}"
        tails = [x.tail_s for x in r.runs if x.tail_s is not None]
        if r.watch and tails:
            s["tail_ms"] = statistics.median(tails) * 1000
            s["tail_limit_ms"] = r.parallel * CHUNK / speeds["sha256"] * 1000
            s["tail_text"] = f"{s['tail_ms']:.0f} / {s['tail_limit_ms']:.0f} ms {mark(s['tail_ms'] <= s['tail_limit_ms'])}"
        if r.cold:
            s["read_ratio"] = max(x.read_bytes for x in r.runs) / r.size
            s["read_text"] = f"{s['read_ratio']:.2f}×" + (f" {mark(s['read_ratio'] <= 1.02)}" if r.refs else "")
        ratios = []
        for name, kind, limit in r.refs:
            ref = by_name.get((r.size, name))
            if not ref or not ref.runs:
                continue
            ref_wall = statistics.median(x.wall for x in ref.runs)
            if kind == "time":
                value, text = wall / ref_wall, f"× {name} time"
                ok = limit is None or value <= limit
                bound = f" (≤ {limit})" if limit is not None else ""
            elif kind == "cpu":
                value = cpu_s / statistics.median(x.cpu_s for x in ref.runs)
                text, ok, bound = f"× {name} CPU seconds", value <= limit, f" (≤ {limit})"
            else:
                value, text = ref_wall / wall, f"× {name} throughput"
                ok, bound = value >= limit, f" (≥ {limit})"
            ratios.append(f"{value:.2f}{text}{bound}" + (f" {mark(ok)}" if limit is not None else ""))
            s.setdefault("ratios", {})[name] = value
        if "aes-256-gcm" in r.hashed:
            value = s["mb_s"] * 1e6 / speeds["aes-256-gcm"]
            ratios.append(f"{value:.2f}× openssl aes-256-gcm throughput")
            s.setdefault("ratios", {})["openssl aes-256-gcm"] = value
        s["ratio"] = "; ".join(ratios)
        out.append(s)
    return out


TABLE_NOTE = """CPU ÷ floor: the row's CPU seconds (user + sys) over the seconds one core needs, at
`openssl speed -evp` throughput, for the hashing the transfer must do: SHA-256 of every byte
twice (each chunk's or part's digest, and the whole file's), plus MD5 of every byte for
direct storage parts; AES-256-GCM of every byte for the envelope. Target ≤ 1.3 for transfers.
Peak RSS limit: 32 MiB + parallelism × 8 MiB (download) or × 10 MiB parts (upload).
Last write → rename: from the last write into the download's part file to the verified
file's rename into place (inotify), against the time to hash parallelism × 8 MiB.
Disk reads: bytes the upload read from disk (GNU time's file-system inputs, the read_bytes
of /proc/PID/io) with the source dropped from the page cache first, per file size;
target ≤ 1.02×."""


def write_results(summary, rows, args, speeds, started, elapsed, trimmed):
    stamp = started.strftime("%Y%m%d-%H%M%S")
    folder = ROOT / "bench" / "results" / stamp
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "runs.csv", "w") as f:
        f.write("row,run,wall_s,cpu_s,peak_rss_kib,read_bytes,tail_ms\n")
        for r in rows:
            for i, x in enumerate(r.runs, 1):
                tail = f"{x.tail_s * 1000:.1f}" if x.tail_s is not None else ""
                f.write(f"\"{r.key()}\",{i},{x.wall:.3f},{x.cpu_s:.3f},{x.rss_kib},{x.read_bytes},{tail}\n")
    host = os.uname()
    speed_text = ", ".join(f"{algo} {v / 1e6:.0f} MB/s" for algo, v in speeds.items())
    lines = [f"Run {started:%Y-%m-%d %H:%M} UTC on {host.nodename} ({os.cpu_count()} cores, {host.release}), "
             f"{args.runs} counted runs per row after one warm-up, rows of a group alternating; "
             f"took {elapsed / 60:.0f} min. openssl speed (one core, 1 MiB blocks): {speed_text}." +
             (f" Left out above 1 GiB: {trimmed}." if trimmed else ""), "",
             "| row | median wall | MB/s | CPU (user+sys)/wall | CPU ÷ floor | peak RSS MiB / limit | "
             "last write → rename | disk reads ÷ size | ratio (target) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for s in summary:
        short = f" ({s['runs']} runs)" if s["runs"] != args.runs else ""  # an interrupted group
        lines.append(f"| {s['row']}{short} | {s['wall_s']:.2f} s | {s['mb_s']:.0f} | {s['cpu']:.2f} | {s['floor_text']} | "
                     f"{s['rss_text']} | {s['tail_text']} | {s['read_text']} | {s['ratio']} |")
    table = "\n".join(lines) + "\n\n" + TABLE_NOTE + "\n"
    (folder / "summary.md").write_text(table)
    (folder / "summary.json").write_text(json.dumps({"speeds": speeds, "rows": summary}, indent=2,
                                                    ensure_ascii=False) + "\n")
    chart(summary, folder)
    latest = ROOT / "bench" / "results" / "latest"
    if latest.is_symlink() or latest.exists():
        latest.unlink()
    latest.symlink_to(stamp)
    return folder, table


def chart(summary, folder):
    if not shutil.which("gnuplot"):
        print("gnuplot is not installed; no chart", file=sys.stderr)
        return
    data = folder / "chart.dat"
    with open(data, "w") as f:
        for s in summary:
            label = s["row"].replace('"', "'")
            ours = "kestil" in s["name"] or "envelope" in s["name"]
            f.write(f"\"{label}\" {s['mb_s']:.1f} {0x3A6EA5 if ours else 0xA0A0A0}\n")
    height = 24 * len(summary) + 140
    # Horizontal bars, one per row, the first row at the top.
    script = f"""
set terminal pngcairo noenhanced size 1000,{height} font "sans,9"
set output "{folder}/chart.png"
set title "Median throughput in MB/s (10^6 bytes/s; higher is better)\\nblue: kestil-desktop, grey: the tools it is measured against"
set xrange [0:*]
set offsets 0, graph 0.1, 0, 0
set yrange [{len(summary)}-0.5:-0.5]
set grid xtics
set lmargin 52
set style fill solid 0.8 border -1
unset key
plot "{data}" using (0):0:(0):2:($0-0.38):($0+0.38):3:ytic(1) with boxxyerror linecolor rgb variable, \\
     "{data}" using 2:0:(sprintf(" %.0f", $2)) with labels left
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)


# Above 1 GiB only the rows with parallelism 3 that the targets name run,
# unless --all-rows: a 4 GiB round takes minutes on two cores.
LARGE_TRIM = r"\(nginx\)|-p16|-x16|16 at a time"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build" / "default"))
    ap.add_argument("--devserver", default=None, help="kestil-devserver to use (default: the build's)")
    ap.add_argument("--sizes", default="1024,4096", help="file sizes in MiB, comma separated")
    ap.add_argument("--runs", type=int, default=5, help="counted runs per row (one warm-up is added)")
    ap.add_argument("--only", default="", help="regular expression: run only the rows whose name matches")
    ap.add_argument("--all-rows", action="store_true", help="also the nginx and parallelism-16 rows above 1 GiB")
    ap.add_argument("--lock", default="/tmp/kestil-build.lock",
                    help="lock file held while a group is measured, released between groups ('' for none)")
    ap.add_argument("--lock-scope", choices=("group", "size"), default="group",
                    help="hold the lock per group of rows (default) or once per file size (fewer waits)")
    ap.add_argument("--tmp", default=None, help="folder for the work files (default: the system's)")
    ap.add_argument("--fault-size", type=int, default=256,
                    help="MiB moved each way by the faults row (--only faults)")
    ap.add_argument("--outages", type=int, default=10, help="outages of the service during the faults row")
    ap.add_argument("--limit-size", type=int, default=256, help="MiB moved each way by the limit row (--only limit)")
    ap.add_argument("--limit-rate", default="8M", help="the --limit-rate of the limit row (--only limit)")
    args = ap.parse_args()

    # An interrupted run still stops its servers and removes its files, and
    # the table of the groups measured so far stays written.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = Bench(args)
    os.environ["HOME"] = str(bench.work / "home")  # nothing of the real home is read or written
    started = datetime.datetime.utcnow()
    t0 = time.monotonic()
    sizes = [int(s) * MiB for s in args.sizes.split(",") if s]
    trimmed = "" if args.all_rows or max(sizes) <= 1024 * MiB else "the nginx rows and the rows with parallelism 16"
    all_rows = []

    def write():
        return write_results(summarise(all_rows, bench.speeds), all_rows, args, bench.speeds, started,
                             time.monotonic() - t0, trimmed)

    try:
        bench.api = bench.start_devserver()
        bench.start_nginx()

        def selected(groups):
            if args.only:
                groups = [[r for r in rows if re.search(args.only, r.key())] for rows in groups]
            return [rows for rows in groups if rows]

        # The faults row kills its own services: it stands apart too.
        if args.only and re.search(args.only, "faults"):
            import faults
            with BuildLock(args.lock):
                rows = faults.run_faults(bench, args.fault_size * MiB, args.outages)
            print(faults.table(rows))
            folder = ROOT / "bench" / "results" / ("faults-" + started.strftime("%Y%m%d-%H%M%S"))
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "faults.md").write_text(faults.table(rows) + "\n")
            (folder / "faults.json").write_text(json.dumps(rows, indent=2) + "\n")
        # So does the speed-limit row: its time is set by the limit, not by
        # the machine, and it has no reference tool beside it.
        if args.only and re.search(args.only, "limit"):
            import limit
            with BuildLock(args.lock):
                rows = limit.run_limit(bench, args.limit_size * MiB, args.limit_rate)
            print(limit.table(rows))
            folder = ROOT / "bench" / "results" / ("limit-" + started.strftime("%Y%m%d-%H%M%S"))
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "limit.md").write_text(limit.table(rows) + "\n")
            (folder / "limit.json").write_text(json.dumps(rows, indent=2) + "\n")
        for rows in selected([bench.folder_rows()]):
            all_rows += rows
            bench.run_groups([rows], args.runs, write)
        # So is the CPU row, on a file of its own.
        if selected([bench.cpu_rows(CPU_SIZE, "", "")]):
            path = bench.make_file(CPU_SIZE)
            link, direct = bench.seed(path)
            rows = selected([bench.cpu_rows(CPU_SIZE, link, direct)])[0]
            all_rows += rows
            bench.run_groups([rows], args.runs, write)
            path.unlink()
        for size in sizes:
            def size_groups(path, link, direct, nginx_file):
                groups = [bench.download_rows(size, link, direct, nginx_file), bench.upload_rows(size, path)]
                if size == sizes[0]:
                    groups.append(bench.site_rows() + bench.envelope_rows(size, path))
                if size > 1024 * MiB and not args.all_rows:
                    groups = [[r for r in rows if not re.search(LARGE_TRIM, r.key())] for rows in groups]
                return selected(groups)
            # Rows are only built here (their files come later): nothing
            # selected at this size makes no file either.
            if not size_groups(None, "", "", bench.nginx_url):
                continue
            path = bench.make_file(size)
            link, direct = bench.seed(path)
            nginx_file = None
            if bench.nginx_url:
                os.link(path, bench.work / "www" / path.name)
                nginx_file = f"{bench.nginx_url}/{path.name}"
            groups = size_groups(path, link, direct, nginx_file)
            all_rows += [r for rows in groups for r in rows]
            bench.run_groups(groups, args.runs, write)
            path.unlink()
            shutil.rmtree(bench.work / f"slices-{size // MiB}M", ignore_errors=True)
    finally:
        bench.stop()
        if any(r.runs for r in all_rows):
            folder, table = write()
            print()
            print(table)
            print(f"written to {folder.relative_to(ROOT)}/ (summary.md, summary.json, runs.csv, chart.png)")


if __name__ == "__main__":
    main()
