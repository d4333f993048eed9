// The page's parts and the one document the build makes of them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { assemblePage, pageDir, pageHTML } from "./harness.mjs";

const parts = fs.readdirSync(pageDir).filter((name) => name !== "index.html");

// A copy of the page folder, changed by `edit`, for the cases the real one must never be in.
function withCopy(edit, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestil-page-parts-"));
  try {
    for (const name of fs.readdirSync(pageDir)) fs.copyFileSync(path.join(pageDir, name), path.join(dir, name));
    edit(dir);
    return fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const replaceIn = (dir, name, from, to) => {
  const file = path.join(dir, name);
  fs.writeFileSync(file, fs.readFileSync(file, "utf8").replace(from, to));
};

describe("page parts", () => {
  it("go into the document whole, each once, in one script scope", () => {
    assert.doesNotMatch(pageHTML, /^@include /m);
    for (const name of parts) {
      const text = fs.readFileSync(path.join(pageDir, name), "utf8").replace(/\n$/, "");
      assert.equal(pageHTML.split(text).length - 1, 1, name);
    }
    // The chat page's parts share one script, as one file would; the sharing
    // panels extend it from a second one.
    assert.equal(pageHTML.match(/<script>/g).length, 2);
    assert.equal(pageHTML.match(/<meta http-equiv="Content-Security-Policy"/g).length, 1);
  });

  const broken = [
    ["a part index.html does not name", (dir) => fs.writeFileSync(path.join(dir, "stray.js"), "1;\n"), /stray\.js is not included/],
    ["a part that does not exist", (dir) => replaceIn(dir, "index.html", "@include tasks.js", "@include gone.js"), /gone\.js, which does not exist/],
    ["a part named twice", (dir) => replaceIn(dir, "index.html", "@include tasks.js\n", "@include tasks.js\n@include tasks.js\n"), /tasks\.js twice/],
    ["a part that names another", (dir) => fs.appendFileSync(path.join(dir, "tasks.js"), "@include core.js\n"), /only index\.html may include/],
    ["a name that leaves the folder", (dir) => replaceIn(dir, "index.html", "@include tasks.js", "@include ../tasks.js"), /not a style or script file name/]
  ];
  for (const [what, edit, complaint] of broken) {
    it("refuse " + what, () => {
      withCopy(edit, (dir) => assert.throws(() => assemblePage(dir), complaint));
    });
  }
});
