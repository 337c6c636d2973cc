"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

test("update progress: whole percent, halves upwards, never above 100", () => {
  const cases = [
    [0, 1000, 0],
    [4, 1000, 0],
    [5, 1000, 1],
    [420, 1000, 42],
    [994, 1000, 99],
    [995, 1000, 100],
    [1000, 1000, 100],
    [5000, 1000, 100],
    [1, 3, 33],
    [1, 2, 50],
    [52428799, 52428800, 100],
    [52166655, 52428800, 99],
    [52166656, 52428800, 100],
  ];
  for (const [done, total, want] of cases) assert.equal(page.updatePercent(done, total), want, `${done}/${total}`);
  // No announced length: nothing to show.
  assert.equal(page.updatePercent(12345, 0), null);
  assert.equal(page.updateProgressText(99), "99 %");
  assert.equal(page.updateProgressText(100), "Installerar…");
});

// The page script with a fake bridge and local storage, and the notices it shows recorded.
function pageWith(version, stored) {
  const store = new Map(Object.entries(stored));
  const localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  let release;
  const versionAsked = new Promise((r) => { release = r; });
  const window = { __VREL__: { getVersion: () => versionAsked.then(() => version) } };
  const p = loadPage({ window, localStorage });
  const shown = [];
  p.toast = (text, opts) => shown.push([text, opts.kind, opts.ms]);
  return { p, store, shown, release };
}

test("announceUpdate: once for the running version, with or without notes; nothing otherwise", async () => {
  const memo = (version, notes) => ({ "vrel.updating": JSON.stringify({ version, notes }) });
  const cases = [
    [memo("1.0.18", "Snabbare sökning"), "1.0.18",
      [["Vrel har uppdaterats till version 1.0.18. Nytt: Snabbare sökning", "success", 15000]]],
    [memo("1.0.18", ""), "1.0.18", [["Vrel har uppdaterats till version 1.0.18.", "success", 15000]]],
    [memo("1.0.18", "Nytt"), "1.0.17", []], // the installation never finished
    [{ "vrel.updating": "{inte json" }, "1.0.18", []],
    [{}, "1.0.18", []],
  ];
  for (const [stored, running, want] of cases) {
    const { p, store, shown, release } = pageWith(running, stored);
    release();
    await p.announceUpdate();
    assert.deepEqual(shown, want, JSON.stringify(stored));
    assert.equal(store.has("vrel.updating"), false);
    await p.announceUpdate(); // a second reading finds nothing
    assert.equal(shown.length, want.length);
  }
});

test("announceUpdate: a memo written while the version is asked for stays", async () => {
  const { p, store, shown, release } = pageWith("1.0.18",
    { "vrel.updating": JSON.stringify({ version: "1.0.18", notes: "" }) });
  const running = p.announceUpdate();
  store.set("vrel.updating", JSON.stringify({ version: "1.0.19", notes: "" })); // a new installation began
  release();
  await running;
  assert.equal(shown.length, 1);
  assert.equal(store.get("vrel.updating"), JSON.stringify({ version: "1.0.19", notes: "" }));
});
