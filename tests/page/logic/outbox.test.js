"use strict";
// The send notice and the outbox: once the core has stopped sending a message (parked for a new
// password, waiting for the network, refused), its "Skickar vrelet…" notice closes.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

test("parkedSendIds: only rows the core holds back, and only those with a notice", () => {
  const page = loadPage();
  const rows = [
    { id: 1, status: "queued" },
    { id: 2, status: "sending" },
    { id: 3, status: "password" },
    { id: 4, status: "waiting" },
    { id: 5, status: "error" },
  ];
  const cases = [
    // [what, outbox, ids with a notice, expected]
    ["every status", rows, [1, 2, 3, 4, 5], [3, 4, 5]],
    ["rows without a notice are left alone", rows, [2, 3], [3]],
    ["a notice whose row is not in the list (yet) stays", rows, [9], []],
    ["an empty outbox", [], [1], []],
    ["a failed fetch", null, [1], []],
  ];
  for (const [what, outbox, ids, want] of cases) {
    assert.deepEqual(JSON.parse(JSON.stringify(page.parkedSendIds(outbox, new Set(ids).keys()))), want, what);
  }
});

test("refreshOutbox closes the notice of a message parked for a new password and keeps the others", async () => {
  const page = loadPage();
  page.renderOutbox = () => {};
  page.call = async (cmd) => {
    assert.equal(cmd, "outbox_list");
    return [{ id: 7, status: "password", subject: "Hej" }, { id: 8, status: "sending", subject: "Då" }];
  };
  const S = page.get("S");
  const closed = [];
  const note = (id) => ({ closed: false, close() { closed.push(id); } });
  S.sendToasts.set(7, note(7));
  S.sendToasts.set(8, note(8));
  await page.refreshOutbox();
  assert.deepEqual(closed, [7]);
  assert.deepEqual(Array.from(S.sendToasts.keys()), [8]);
});
