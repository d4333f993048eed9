"""The speed-limit row of bench/run (`--only limit`): a download and an
upload with kestil-desktop under `--limit-rate` over several connections at
once. The limit caps the whole transfer, so the measured rate (the file's
size over the program's whole time, start-up and hashing included) must be
within 15 % of it, either way: a limit that lets too much through fails the
row, and so does one that holds the transfer back well below it.
"""

import os
import shutil
import subprocess
import time

MiB = 1024 * 1024
TOLERANCE = 0.15


def parse_rate(text):
    """Bytes a second of a rate such as "8M" (K, M and G: powers of 1024)."""
    units = {"k": 1024, "m": MiB, "g": 1024 * MiB}
    unit = units.get(text[-1:].lower())
    return int(float(text[:-1]) * unit) if unit else int(text)


def run_limit(bench, size, rate_text, parallel=(3, 8)):
    """Measures both directions at each parallelism; returns the rows of the table."""
    rate = parse_rate(rate_text)
    work = bench.work / "limit"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    source = bench.make_file(size)
    link, _ = bench.seed(source)
    rows = []
    for n in parallel:
        for direction in ("download", "upload"):
            bench.fresh_home(f"limit-{direction}-{n}")
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            argv = [str(bench.desktop), "--server", bench.api, "--parallel", str(n), "--limit-rate", rate_text]
            argv += ["download", link, "-o", str(out / "f.bin")] if direction == "download" else ["upload", str(source)]
            t0 = time.monotonic()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = time.monotonic() - t0
            if direction == "download" and os.path.getsize(out / "f.bin") != size:
                raise RuntimeError("the limited download is not the whole file")
            measured = size / wall
            rows.append({"direction": direction, "parallel": n, "size": size, "limit": rate, "wall_s": wall,
                         "expected_s": size / rate, "rate": measured, "ratio": measured / rate})
            bench.clean_uploads()
    source.unlink()
    return rows


def table(rows):
    lines = ["| direction | connections | size | limit | time | size ÷ limit | measured rate | rate ÷ limit |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        ok = abs(r["ratio"] - 1) <= TOLERANCE
        lines.append(f"| {r['direction']} | {r['parallel']} | {r['size'] // MiB} MiB | {r['limit'] / MiB:g} MiB/s "
                     f"| {r['wall_s']:.1f} s | {r['expected_s']:.1f} s | {r['rate'] / MiB:.2f} MiB/s "
                     f"| {r['ratio']:.3f} {'✓' if ok else '✗'} |")
    return "\n".join(lines)
