// Loads the page script (the joined app.js) into a fresh context without a document, so its
// pure parts can be tested with Node's test runner. VREL_APP_JS names the joined file.
"use strict";
const fs = require("node:fs");
const vm = require("node:vm");

function appJsPath() {
  const p = process.env.VREL_APP_JS;
  if (!p) throw new Error("VREL_APP_JS is not set (the joined page script in the build folder)");
  return p;
}

function loadPage(extra) {
  const ctx = vm.createContext(Object.assign({ console, setTimeout, clearTimeout }, extra || {}));
  vm.runInContext(fs.readFileSync(appJsPath(), "utf8"), ctx, { filename: "app.js" });
  // Top-level const and let of the script are reached by evaluating their names in it.
  ctx.get = (expr) => vm.runInContext(expr, ctx);
  return ctx;
}

module.exports = { loadPage, appJsPath };
