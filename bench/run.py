#!/usr/bin/env python3
"""Side-by-side transfer benchmark of kestil-desktop against aria2c, curl and
nginx on loopback. Started by bench/run, which installs and builds first.

Every row is one command line. For each file size the rows run in rounds,
one after another inside a round (so a busy machine weighs on all of them
alike); the first round is a warm-up and is dropped. Each run records wall
time, CPU ((user + sys) / wall) and peak RSS through GNU time. The summary
holds medians, the ratios the targets are stated in, a CSV of every run and
a gnuplot chart, under bench/results/<time>/.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MiB = 1024 * 1024
SLICE = 64 * MiB          # the largest part the storage takes, for curl -T
CLIENT_PART = 10 * MiB    # kestil-desktop's preferred part size
CHUNK = 8 * MiB           # kestil-desktop's download chunk


class Row:
    """One measured command. `argv` runs under GNU time; `before` and `after`
    run outside the clock (fresh folders, server switches, clean-up)."""

    def __init__(self, group, name, size, argv, before=None, after=None, nbytes=None, rss_limit=None):
        self.group, self.name, self.size, self.argv = group, name, size, argv
        self.before, self.after = before, after
        self.nbytes = nbytes if nbytes is not None else size
        self.rss_limit = rss_limit
        self.runs = []  # (wall s, cpu ratio, peak RSS KiB)

    def key(self):
        return f"{self.group} {self.size // MiB} MiB: {self.name}"


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build)
        self.desktop = self.build / "programs" / "kestil-desktop"
        self.devserver = Path(args.devserver) if args.devserver else self.build / "devserver" / "kestil-devserver"
        self.work = Path(tempfile.mkdtemp(prefix="kestil-bench-", dir=args.tmp))
        self.procs = []
        self.api = None
        self.nginx_url = None
        self.seed_objects = set()

    # ---- servers ---------------------------------------------------------------------

    def start_devserver(self):
        ports = self.work / "ports.json"
        log = open(self.work / "devserver.log", "w")
        p = subprocess.Popen([str(self.devserver), "--data", str(self.work / "data"), "--test-hooks",
                              "--port-file", str(ports)], stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        for _ in range(200):
            if ports.exists() and ports.stat().st_size > 0:
                break
            time.sleep(0.05)
        self.api = json.loads(ports.read_text())["apiURL"]
        # Addresses handed out before the clock starts must outlive the run, and
        # only the real verification counts, no artificial "pending" answers.
        self.flags({"directURLTTLSeconds": 7 * 24 * 3600, "verificationPendingPolls": 0,
                    "anonymousMaxFileSize": 1 << 40})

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
        p = subprocess.Popen([nginx, "-p", str(self.work), "-c", str(conf)],
                             stdout=subprocess.DEVNULL, stderr=open(self.work / "nginx.out", "w"))
        self.procs.append(p)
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

    def flags(self, flags):
        req = urllib.request.Request(self.api + "/_test/flags", data=json.dumps(flags).encode(), method="PUT",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req).read()

    def api_json(self, path, body=None, headers=None, method=None):
        data = json.dumps(body).encode() if body is not None else None
        h = {"Content-Type": "application/json", **(headers or {})}
        req = urllib.request.Request(self.api + path, data=data, headers=h, method=method)
        return json.loads(urllib.request.urlopen(req).read())

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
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
        self.seed_objects = set(os.listdir(self.work / "data" / "objects"))
        head = subprocess.run(["curl", "-fsSI", "-H", "Kestil-Download-Mode: direct", link],
                              check=True, capture_output=True, text=True).stdout
        direct = re.search(r"(?im)^kestil-direct-url:\s*(\S+)", head).group(1)
        return link, direct

    def curl_grants(self, path, size):
        """Cuts the file into 64 MiB slices and asks for a storage address for
        each, so the curl -T rows only send bytes while the clock runs."""
        folder = self.work / f"slices-{size // MiB}M"
        folder.mkdir(exist_ok=True)
        self.flags({"partSize": SLICE, "directUpload": True})
        prep = self.api_json("/api/upload/prepare", {"filename": "curl.bin", "size": size, "mode": "multipart",
                                                     "expiresAt": "", "sourceChecksum": ""})
        lines = []
        with open(path, "rb") as src:
            for n in range(1, (size + SLICE - 1) // SLICE + 1):
                data = src.read(SLICE)
                piece = folder / f"s{n:04d}"
                piece.write_bytes(data)
                md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
                sha = base64.b64encode(hashlib.sha256(data).digest()).decode()
                grant = self.api_json(f"/api/upload/direct/{prep['id']}/parts/{n}",
                                      {"checksum": "sha256 " + sha, "md5": md5},
                                      headers={"Upload-Token": prep["uploadToken"]})
                lines.append(f"{piece} {md5} {grant['URL']}\n")
        self.flags({"partSize": 0})
        puts = folder / "puts.txt"
        puts.write_text("".join(lines))
        return puts

    def clean_uploads(self):
        """Drops what the upload rows stored, so 4 GiB rows do not fill the disk."""
        data = self.work / "data"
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

        rows = []
        for n in (3, 16):
            def fresh(n=n):
                clear()
                self.fresh_home(f"download-{n}")
            rows.append(Row("download", f"kestil-desktop -p{n}", size,
                            [str(self.desktop), "--server", self.api, "--parallel", str(n), "download", link,
                             "-o", str(out / "k.bin")], before=fresh, after=clear,
                            rss_limit=32 * 1024 + n * CHUNK // 1024))
            aria = ["aria2c", "-q", f"-x{n}", f"-s{n}", "-k8M", "--allow-overwrite=true", "--file-allocation=none",
                    "-d", str(out), "-o", "a.bin"]
            rows.append(Row("download", f"aria2c -x{n} -s{n} -k8M", size, aria + [direct], before=clear, after=clear))
            if nginx_file:
                rows.append(Row("download", f"aria2c -x{n} -s{n} -k8M (nginx)", size, aria + [nginx_file],
                                before=clear, after=clear))
        pipeline = 'curl -fsS -o "$1" "$2" && sync && sha256sum "$1" >/dev/null'
        rows.append(Row("download", "curl -o && sync && sha256sum", size,
                        ["sh", "-c", pipeline, "sh", str(out / "c.bin"), direct], before=clear, after=clear))
        if nginx_file:
            rows.append(Row("download", "curl -o && sync && sha256sum (nginx)", size,
                            ["sh", "-c", pipeline, "sh", str(out / "c.bin"), nginx_file], before=clear, after=clear))
        return rows

    def upload_rows(self, size, path, puts):
        rows = []
        for n in (3, 16):
            for way in ("relay", "direct"):
                def before(n=n, way=way):
                    self.flags({"directUpload": way == "direct"})
                    self.fresh_home(f"upload-{way}-{n}")
                rows.append(Row("upload", f"kestil-desktop {way} -p{n}", size,
                                [str(self.desktop), "--server", self.api, "--parallel", str(n), "upload", str(path)],
                                before=before, after=self.clean_uploads,
                                rss_limit=32 * 1024 + n * CLIENT_PART // 1024))
            put = 'curl -fsS -o /dev/null -X PUT -T "$0" -H "Content-MD5: $1" -H "Content-Type: application/octet-stream" "$2"'
            rows.append(Row("upload", f"curl -T 64 MiB slices, {n} at a time", size,
                            ["sh", "-c", f'xargs -P {n} -L 1 sh -c \'{put}\' <"$0"', str(puts)],
                            after=self.clean_uploads))
        return rows

    # Rows added by the other transfer features go here, each a function
    # (bench, size) -> list of Row, run alternately with the rest of their size:
    #   - "publish 300 x 64 KiB": kestil-desktop publish of a folder of 300 files
    #     of 64 KiB and the site downloaded back, against curl fetching the same
    #     300 files from the storage origin one after another (bench/publish/run.sh
    #     has the steps);
    #   - "envelope seal/open 1 GiB": sealing and opening a 1 GiB envelope against
    #     `openssl speed -evp aes-256-gcm` over the same bytes.
    # Return [] for sizes a row does not apply to.
    EXTRA_ROWS = []

    # ---- running -----------------------------------------------------------------------

    def measure(self, row):
        if row.before:
            row.before()
        tfile = self.work / "time.txt"
        log = self.work / "run.log"
        with open(log, "w") as out:
            rc = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", str(tfile)] + row.argv,
                                stdout=out, stderr=subprocess.STDOUT).returncode
        if rc != 0:
            sys.exit(f"{row.key()} failed:\n{log.read_text()[-2000:]}")
        wall, user, sys_, rss = tfile.read_text().split()[-4:]
        wall = max(float(wall), 0.01)
        if row.after:
            row.after()
        return wall, (float(user) + float(sys_)) / wall, int(rss)

    def run_size(self, rows, rounds):
        for r in range(rounds + 1):
            label = "warm-up" if r == 0 else f"round {r}/{rounds}"
            for row in rows:
                result = self.measure(row)
                if r > 0:
                    row.runs.append(result)
                print(f"  {label:12} {row.key():58} {result[0]:7.2f} s  cpu {result[1]:4.2f}  "
                      f"rss {result[2] // 1024:5d} MiB", flush=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def summarise(rows):
    """Median wall, throughput, CPU and peak RSS per row, and the target ratios."""
    out = []
    by_key = {r.key(): r for r in rows}
    for r in rows:
        if not r.runs:
            continue
        wall = statistics.median(x[0] for x in r.runs)
        cpu = statistics.median(x[1] for x in r.runs)
        rss = max(x[2] for x in r.runs)
        ratio = ""
        size_tag = f"{r.group} {r.size // MiB} MiB: "
        m = re.match(r"kestil-desktop -p(\d+)$", r.name)
        if m:
            aria = by_key.get(size_tag + f"aria2c -x{m[1]} -s{m[1]} -k8M")
            curl = by_key.get(size_tag + "curl -o && sync && sha256sum")
            parts = []
            if aria and aria.runs:
                parts.append(f"{wall / statistics.median(x[0] for x in aria.runs):.2f}× aria2c time (≤ 1.0)")
            if curl and curl.runs:
                parts.append(f"{wall / statistics.median(x[0] for x in curl.runs):.2f}× curl+sync+sha256sum (≤ 0.5)")
            ratio = "; ".join(parts)
        m = re.match(r"kestil-desktop (relay|direct) -p(\d+)$", r.name)
        if m:
            curl = by_key.get(size_tag + f"curl -T 64 MiB slices, {m[2]} at a time")
            if curl and curl.runs:
                ratio = f"{statistics.median(x[0] for x in curl.runs) / wall:.2f}× curl -T throughput (≥ 0.9)"
        limit = f" / {r.rss_limit // 1024}" if r.rss_limit else ""
        out.append({"row": r.key(), "group": r.group, "size_mib": r.size // MiB, "name": r.name,
                    "wall_s": wall, "mb_s": r.nbytes / wall / 1e6, "cpu": cpu,
                    "peak_rss_mib": rss // 1024, "rss_text": f"{rss // 1024}{limit}", "ratio": ratio, "runs": len(r.runs)})
    return out


def write_results(summary, rows, args, started, elapsed):
    stamp = started.strftime("%Y%m%d-%H%M%S")
    folder = ROOT / "bench" / "results" / stamp
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "runs.csv", "w") as f:
        f.write("row,run,wall_s,cpu,peak_rss_kib\n")
        for r in rows:
            for i, (w, c, m) in enumerate(r.runs, 1):
                f.write(f"\"{r.key()}\",{i},{w:.3f},{c:.3f},{m}\n")
    host = os.uname()
    lines = [f"Run {started:%Y-%m-%d %H:%M} UTC on {host.nodename} ({os.cpu_count()} cores, {host.release}), "
             f"{args.runs} counted runs per row after one warm-up, alternating; took {elapsed / 60:.0f} min.", "",
             "| row | median wall | MB/s | CPU (user+sys)/wall | peak RSS MiB / limit | ratio (target) |",
             "|---|---|---|---|---|---|"]
    for s in summary:
        lines.append(f"| {s['row']} | {s['wall_s']:.2f} s | {s['mb_s']:.0f} | {s['cpu']:.2f} | {s['rss_text']} | "
                     f"{s['ratio']} |")
    table = "\n".join(lines) + "\n"
    (folder / "summary.md").write_text(table)
    (folder / "summary.json").write_text(json.dumps(summary, indent=2, ensure_ascii=False) + "\n")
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
            f.write(f"\"{label}\" {s['mb_s']:.1f}\n")
    height = 24 * len(summary) + 140
    # Horizontal bars, one per row, the first row at the top.
    script = f"""
set terminal pngcairo noenhanced size 1000,{height} font "sans,9"
set output "{folder}/chart.png"
set title "Median throughput in MB/s (10^6 bytes/s; higher is better)"
set xrange [0:*]
set yrange [{len(summary)}-0.5:-0.5]
set grid xtics
set lmargin 52
set style fill solid 0.8 border -1
unset key
plot "{data}" using (0):0:(0):2:($0-0.38):($0+0.38):ytic(1) with boxxyerror linecolor rgb "#3a6ea5", \\
     "{data}" using 2:0:(sprintf(" %.0f", $2)) with labels left
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build" / "default"))
    ap.add_argument("--devserver", default=None, help="kestil-devserver to use (default: the build's)")
    ap.add_argument("--sizes", default="1024,4096", help="file sizes in MiB, comma separated")
    ap.add_argument("--runs", type=int, default=5, help="counted runs per row (one warm-up is added)")
    ap.add_argument("--only", default="", help="regular expression: run only the rows whose name matches")
    ap.add_argument("--tmp", default=None, help="folder for the work files (default: the system's)")
    args = ap.parse_args()

    # An interrupted run still stops its servers and removes its files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = Bench(args)
    started = datetime.datetime.utcnow()
    t0 = time.monotonic()
    all_rows = []
    try:
        bench.start_devserver()
        bench.start_nginx()
        for size in (int(s) * MiB for s in args.sizes.split(",") if s):
            path = bench.make_file(size)
            link, direct = bench.seed(path)
            nginx_file = None
            if bench.nginx_url:
                os.link(path, bench.work / "www" / path.name)
                nginx_file = f"{bench.nginx_url}/{path.name}"
            puts = bench.curl_grants(path, size)
            rows = bench.download_rows(size, link, direct, nginx_file) + bench.upload_rows(size, path, puts)
            for extra in Bench.EXTRA_ROWS:
                rows += extra(bench, size)
            if args.only:
                rows = [r for r in rows if re.search(args.only, r.key())]
            print(f"{size // MiB} MiB: {len(rows)} rows, {args.runs} runs each after a warm-up", flush=True)
            bench.run_size(rows, args.runs)
            all_rows += rows
            shutil.rmtree(bench.work / f"slices-{size // MiB}M", ignore_errors=True)
    finally:
        bench.stop()
    summary = summarise(all_rows)
    folder, table = write_results(summary, all_rows, args, started, time.monotonic() - t0)
    print()
    print(table)
    print(f"written to {folder.relative_to(ROOT)}/ (summary.md, summary.json, runs.csv, chart.png)")


if __name__ == "__main__":
    main()
