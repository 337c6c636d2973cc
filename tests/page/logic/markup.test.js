"use strict";
// No text from mail or the core may ever become markup: the page script builds nodes. Markup
// is parsed only for the page's own icon drawings, in the functions listed here.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { appJsPath } = require("./load_page");

const ALLOWED = new Set(["h", "iconEl"]);
const SINKS = [/\.innerHTML\s*=(?!=)/, /\.outerHTML\s*=(?!=)/, /insertAdjacentHTML\s*\(/, /document\.write(ln)?\s*\(/,
  /createContextualFragment\s*\(/, /\beval\s*\(/, /new\s+Function\s*\(/];

function findSinks(source) {
  const found = [];
  let fn = "(top level)";
  source.split("\n").forEach((line, i) => {
    const m = /^(?:async\s+)?function\s+([A-Za-z_$][\w$]*)/.exec(line);
    if (m) fn = m[1];
    const code = line.replace(/\/\/.*$/, "");
    for (const re of SINKS) if (re.test(code)) found.push({ fn, line: i + 1, text: line.trim() });
  });
  return found;
}

test("markup is parsed only for the page's own icons", () => {
  const bad = findSinks(fs.readFileSync(appJsPath(), "utf8")).filter((s) => !ALLOWED.has(s.fn));
  assert.deepEqual(bad, []);
});

test("the check itself finds each way of writing markup", () => {
  const sample = [
    "function renderRow(m) {",
    "  el.innerHTML = m.subject;",
    "  el.outerHTML = x;",
    "  el.insertAdjacentHTML('beforeend', x);",
    "  document.write(x);",
    "  if (el.innerHTML === '') {}",
    "}",
  ].join("\n");
  assert.deepEqual(findSinks(sample).map((s) => s.line), [2, 3, 4, 5]);
});
