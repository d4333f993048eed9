import { ESTIMATE_STALE_MS, ESTIMATE_WINDOW_MS, MiB, monotonic } from "./core.js";

// ---------------------------------------------------------------- estimate

export class TransferEstimate {
  constructor() {
    this.samples = [];
    this.lastChange = monotonic();
    this.total = 0;
    this.skipped = 0;
  }

  update(done, total, skipped, now) {
    const last = this.samples[this.samples.length - 1];
    const skippedChanged = skipped !== undefined && skipped !== this.skipped;
    if (total !== this.total || skippedChanged || (last && done < last[1])) {
      this.samples = [];
      this.lastChange = now;
    }
    this.total = total;
    this.skipped = skipped || 0;
    const newest = this.samples[this.samples.length - 1];
    if (!newest || done > newest[1]) {
      this.samples.push([now, done]);
      this.lastChange = now;
    }
    while (this.samples.length > 2 && now - this.samples[0][0] > ESTIMATE_WINDOW_MS) this.samples.shift();
  }

  value(now) {
    if (this.samples.length < 2 || now - this.lastChange > ESTIMATE_STALE_MS) return null;
    const [t0, d0] = this.samples[0];
    const [t1, d1] = this.samples[this.samples.length - 1];
    if (t1 - t0 < 1000 || d1 <= d0 || d1 >= this.total) return null;
    const speed = (d1 - d0) / ((t1 - t0) / 1000);
    const remaining = (this.total - d1) / speed;
    if (!isFinite(remaining) || remaining < 0) return null;
    return { speed, remaining };
  }
}

export function rateText(speed) {
  if (speed >= MiB) return (speed / MiB).toFixed(1) + " MB/s";
  return (speed / 1024).toFixed(1) + " KB/s";
}

// The unit follows the total, so that a small file reads "13 / 13 B" rather
// than "0.0 / 0.0 MB".
export function megabytes(done, total) {
  const pct = total > 0 ? Math.floor((done / total) * 100) : 0;
  let unit = "MB", scale = MiB, digits = 1;
  if (total < MiB / 10) [unit, scale, digits] = total >= 1024 ? ["KB", 1024, 1] : ["B", 1, 0];
  return (done / scale).toFixed(digits) + " / " + (total / scale).toFixed(digits) + " " + unit + " · " + pct + "%";
}
