"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

// A page whose bridge answers by hand: each call waits until the test settles it.
function pageWithBridge() {
  const page = loadPage();
  const pending = [];
  page.call = (cmd, args) => new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
  for (const name of ["renderList", "renderSidebar", "renderListHeader", "showAnsweredIfNew", "updateBadge"]) page[name] = () => {};
  page.toasts = [];
  page.toast = (text, o) => page.toasts.push({ text, kind: o && o.kind });
  const S = page.get("S");
  S.account = "anna@x.se";
  S.folder = "inbox";
  const next = async (cmd) => {
    for (let i = 0; i < 20 && !pending.length; i++) await new Promise((r) => setImmediate(r));
    const p = pending.shift();
    assert.ok(p, "expected a call to " + cmd);
    assert.equal(p.cmd, cmd);
    return p;
  };
  const settle = () => new Promise((r) => setImmediate(r));
  return { page, S, next, settle, pending };
}

const row = (uid) => ({ uid, subject: "s" + uid });

test("search: an answer for an older text or another folder changes nothing", async () => {
  {
    const { page, S, next, settle } = pageWithBridge();
    S.searchQ = "ab";
    const run = page.runSearch("ab");
    const local = await next("search_local");
    assert.deepEqual(JSON.parse(JSON.stringify(local.args)), { account: "anna@x.se", folder: "inbox", q: "ab" });
    S.searchQ = "abc"; // the user typed on
    local.resolve([row(1)]);
    await run;
    await settle();
    assert.equal(S.searchResults, null);
  }
  {
    const { page, S, next } = pageWithBridge();
    S.searchQ = "ab";
    const run = page.runSearch("ab");
    (await next("search_local")).resolve([row(1)]);
    const server = await next("search_server");
    assert.equal(S.searchingServer, true);
    assert.deepEqual(S.searchResults.map((r) => r.uid), [1]);
    S.searchQ = "abc";
    server.resolve([row(1), row(2)]);
    await run;
    assert.deepEqual(S.searchResults.map((r) => r.uid), [1]); // the server's late answer is dropped
  }
  {
    const { page, S, next } = pageWithBridge();
    S.searchQ = "ab";
    const run = page.runSearch("ab");
    (await next("search_local")).resolve([row(1)]);
    const server = await next("search_server");
    S.folder = "sent"; // another folder opened meanwhile
    server.resolve([row(1), row(2)]);
    await run;
    assert.deepEqual(S.searchResults.map((r) => r.uid), [1]);
  }
});

test("search: the server's answer replaces the local hits; offline keeps them quietly", async () => {
  {
    const { page, S, next } = pageWithBridge();
    S.searchQ = "ab";
    const run = page.runSearch("ab");
    (await next("search_local")).resolve([row(1)]);
    (await next("search_server")).resolve([row(9), row(1)]);
    await run;
    assert.deepEqual(S.searchResults.map((r) => r.uid), [9, 1]);
    assert.equal(S.searchingServer, false);
  }
  {
    const { page, S, next } = pageWithBridge();
    S.searchQ = "ab";
    const run = page.runSearch("ab");
    (await next("search_local")).resolve([row(1)]);
    (await next("search_server")).reject({ kind: "offline", message: "Ingen anslutning." });
    await run;
    assert.deepEqual(S.searchResults.map((r) => r.uid), [1]);
    assert.equal(S.searchingServer, false);
    assert.equal(page.toasts.length, 0);
  }
  {
    const { page, S, next } = pageWithBridge();
    S.searchQ = "ab";
    const run = page.runSearch("ab");
    (await next("search_local")).resolve([row(1)]);
    (await next("search_server")).reject({ kind: "other", message: "Sökningen misslyckades." });
    await run;
    assert.deepEqual(page.toasts.map((t) => t.text), ["Sökningen misslyckades."]);
  }
});

test("list and user folders: answers for a folder or account left behind are dropped", async () => {
  {
    const { page, S, next } = pageWithBridge();
    S.messages = [row(1)];
    const run = page.reloadList();
    const list = await next("list_messages");
    S.folder = "u:Arkiv";
    list.resolve([row(5), row(4)]);
    await run;
    assert.deepEqual(S.messages.map((r) => r.uid), [1]);
  }
  {
    const { page, S, next } = pageWithBridge();
    const run = page.reloadList();
    (await next("list_messages")).resolve([row(5), row(4)]);
    await run;
    assert.deepEqual(S.messages.map((r) => r.uid), [5, 4]); // newest first, as the core sent them
  }
  {
    const { page, S, next } = pageWithBridge();
    S.messages = [row(1)];
    const run = page.reloadList();
    (await next("list_messages")).reject({ kind: "other", message: "Databasen svarar inte." });
    await run;
    assert.deepEqual(S.messages.map((r) => r.uid), [1]);
    assert.deepEqual(page.toasts.map((t) => [t.text, t.kind]), [["Databasen svarar inte.", "error"]]);
  }
  {
    const { page, S, next } = pageWithBridge();
    S.userFolders = [];
    const run = page.loadFolders();
    const folders = await next("list_folders");
    S.account = "bo@x.se";
    folders.resolve([{ key: "u:Z", label: "Z" }]);
    await run;
    assert.deepEqual(S.userFolders, []);
  }
  {
    const { page, S, next } = pageWithBridge();
    const run = page.loadFolders();
    (await next("list_folders")).resolve([
      { key: "u:Ärenden", label: "Ärenden" }, { key: "u:Zebra", label: "Zebra" }, { key: "u:Arkiv", label: "Arkiv" },
      { key: "u:Öl", label: "Öl" }, { key: "u:Åter", label: "Åter" },
    ]);
    await run;
    // Swedish order: å, ä and ö come after z.
    assert.deepEqual(S.userFolders.map((f) => f.label), ["Arkiv", "Zebra", "Åter", "Ärenden", "Öl"]);
  }
});

test("load more: an answer of 0 marks the folder as having nothing older", async () => {
  const { page, S, next } = pageWithBridge();
  S.messages = Array.from({ length: 50 }, (_, i) => row(100 - i));
  const run = page.loadMore();
  assert.equal(S.loadingMore, true);
  const again = page.loadMore(); // a second start while the first runs does nothing
  (await next("load_more")).resolve(0);
  (await next("list_messages")).resolve(S.messages);
  await run;
  await again;
  assert.equal(S.loadingMore, false);
  assert.equal(S.noMore.has("anna@x.se|inbox"), true);
  await page.loadMore();
  await new Promise((r) => setImmediate(r));
  assert.equal(page.get("S").noMore.size, 1);
});
