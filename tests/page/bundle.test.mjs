// The page's modules and the one document the build makes of them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makePage, pageDir, pageHTML, testHTML } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageScript = fs.readFileSync(path.resolve(here, "../../src/clientwindow/page.cmake"), "utf8");
const named = (list) => pageScript.match(new RegExp("set\\(" + list + "\\s([^)]*)\\)"))[1].split(/\s+/).filter(Boolean);
const modules = named("KESTIL_PAGE_MODULES");
const styles = named("KESTIL_PAGE_STYLES");
const inlineScript = (html) => html.match(/<script>([\s\S]*?)<\/script>/)[1];

// A copy of the page folder, changed by `edit`, for the cases the real one must never be in.
function withCopy(edit, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestil-page-modules-"));
  try {
    for (const name of fs.readdirSync(pageDir)) {
      if (name !== "node_modules") fs.copyFileSync(path.join(pageDir, name), path.join(dir, name));
    }
    edit(dir);
    return fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const replaceIn = (dir, name, from, to) => {
  const file = path.join(dir, name);
  const text = fs.readFileSync(file, "utf8");
  assert.ok(text.includes(from), name + " holds " + from);
  fs.writeFileSync(file, text.replace(from, to));
};

describe("page modules", () => {
  it("are each named by the build, as are the styles", () => {
    const files = fs.readdirSync(pageDir);
    assert.deepEqual(files.filter((name) => name.endsWith(".js")).sort(), [...modules].sort());
    assert.deepEqual(files.filter((name) => name.endsWith(".css")).sort(), [...styles].sort());
  });

  it("go into one strict inline script that runs in place, beside the styles whole", () => {
    assert.equal(pageHTML.match(/<script\b/g).length, 1);
    assert.equal(pageHTML.match(/<meta http-equiv="Content-Security-Policy"/g).length, 1);
    const script = inlineScript(pageHTML);
    assert.match(script, /^\n"use strict";\n\(\(\) => \{\n/);
    assert.match(script, /\}\)\(\);\n$/);
    assert.doesNotMatch(script, /^\s*(import|export)\b/m, "no module syntax is left");
    assert.doesNotMatch(script, /\beval\s*\(|\bnew\s+Function\b|\bFunction\s*\(/, "nothing is compiled at run time");
    for (const name of styles) {
      const text = fs.readFileSync(path.join(pageDir, name), "utf8").replace(/\n$/, "");
      assert.equal(pageHTML.split(text).length - 1, 1, name);
    }
    assert.doesNotMatch(pageHTML, /\/\* page (styles|script) \*\//);
  });

  it("are the same document for the tests, but for the modules they are handed", () => {
    assert.equal(testHTML.replace(inlineScript(testHTML), ""), pageHTML.replace(inlineScript(pageHTML), ""));
    assert.match(inlineScript(testHTML), /window\.modules = \{/);
    assert.doesNotMatch(inlineScript(pageHTML), /window\.modules\b/);
  });

  const broken = [
    ["a module the build does not name", (dir) => {
      fs.writeFileSync(path.join(dir, "stray.js"), "export const stray = 1;\n");
      replaceIn(dir, "main.js", 'import "./start.js";', 'import "./start.js";\nimport "./stray.js";');
    }, /stray\.js is bundled but not named/],
    ["a named module that nothing imports", (dir) => replaceIn(dir, "main.js", 'import "./start.js";\n', ""), /start\.js is named in KESTIL_PAGE_MODULES but no module imports it/],
    ["a name one module wants and another does not export", (dir) => replaceIn(dir, "composer.js", "export function copyText", "function copyText"), /esbuild could not bundle/],
    // esbuild escapes "</script" itself but leaves "<!--", which would let a
    // later "<script" swallow the end of the inline script.
    ["a script that would bend the inline script", (dir) => fs.appendFileSync(path.join(dir, "tasks.js"), 'document.title += "<!--";\n'), /contains "<!--"/],
    ["a document without its script slot", (dir) => replaceIn(dir, "index.html", "/* page script */", ""), /must hold "\/\* page script \*\/" exactly once/]
  ];
  for (const [what, edit, complaint] of broken) {
    it("refuse " + what, () => {
      withCopy(edit, (dir) => assert.throws(() => makePage("main.js", dir), complaint));
    });
  }
});
