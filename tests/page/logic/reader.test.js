"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

// A page whose bridge answers from a table; drawing is left out.
function page(answers) {
  const p = loadPage({ URL });
  p.calls = [];
  p.call = async (cmd, args) => {
    p.calls.push([cmd, JSON.parse(JSON.stringify(args || {}))]);
    const a = answers[cmd];
    if (a instanceof Error) throw { kind: "other", message: a.message };
    return typeof a === "function" ? a(args) : a;
  };
  for (const n of ["renderList", "renderMain", "renderSidebar", "renderListHeader", "updateBadge"]) p[n] = () => {};
  p.refreshCounts = async () => p.calls.push(["counts"]);
  // A name from outside stands in a text as the isolate marks show it.
  p.isolate = (t) => "\u2068" + t + "\u2069";
  p.toasts = [];
  p.toast = (text, o) => p.toasts.push(Object.assign({ text: [].concat(text).join("") }, o || {}));
  p.opened = [];
  p.openMessage = (row) => p.opened.push(row.uid);
  const S = p.get("S");
  S.accounts = [{ id: "anna@x.se", email: "Anna@X.se" }];
  S.account = "anna@x.se";
  S.userFolders = [{ key: "u:A", label: "A" }, { key: "u:B", label: "B" }];
  return { p, S };
}

const view = (folder, uid) => ({ account: "anna@x.se", folder, uid, subject: "s", to: [], cc: [] });
const row = (folder, uid) => ({ account: "anna@x.se", folder, uid, subject: "s" + uid });

test("move destinations and the reply-to-all test", () => {
  const { p, S } = page({});
  const keys = (folder) => {
    S.folder = folder;
    return JSON.parse(JSON.stringify(p.moveDestinations().map((d) => d.key)));
  };
  assert.deepEqual(keys("inbox"), ["u:A", "u:B"]);
  assert.deepEqual(keys("u:A"), ["inbox", "u:B"]);
  assert.deepEqual(keys("trash"), ["inbox", "u:A", "u:B"]);
  assert.deepEqual(keys("drafts"), []);
  const v = { to: [{ addr: "ANNA@x.se" }], cc: [] };
  assert.equal(p.hasOtherRecipients(v), false); // only the account itself, in another case
  v.cc.push({ name: "Bo", addr: "bo@x.se" });
  assert.equal(p.hasOtherRecipients(v), true);
});

test("delete with undo: back, too late, and a failing undo", async () => {
  for (const [undo, text, reopened] of [
    [true, "Vrelet är tillbaka.", [7]],
    [false, "Det är för sent att ångra. Vrelet finns i papperskorgen.", []],
    [new Error("borta"), "Det är för sent att ångra. Vrelet finns i papperskorgen.", []],
  ]) {
    const { p, S } = page({ trash_message: 42, undo_op: undo, list_messages: [row("inbox", 7), row("inbox", 8)] });
    S.folder = "inbox";
    S.messages = [row("inbox", 7), row("inbox", 8)];
    S.view = view("inbox", 7);
    S.mode = "read";
    S.selectedUid = 7;
    await p.deleteCurrent(null);
    assert.deepEqual(S.messages.map((m) => m.uid), [8]);
    assert.equal(S.mode, "info");
    assert.equal(S.info, "Vrelet flyttades till papperskorgen.");
    assert.equal(S.view, null);
    const notice = p.toasts.pop();
    assert.equal(notice.text, "Vrelet flyttades till papperskorgen.");
    assert.equal(notice.ms, 10000);
    await notice.undo();
    assert.deepEqual(p.calls.find((c) => c[0] === "undo_op"), ["undo_op", { id: 42 }]);
    assert.equal(p.toasts.pop().text, text);
    assert.deepEqual(p.opened, reopened);
  }
});

test("deleting for good in the trash, and a refused deletion that changes nothing", async () => {
  {
    const { p, S } = page({ trash_message: 5, undo_op: false });
    S.folder = "trash";
    S.messages = [row("trash", 3)];
    S.view = view("trash", 3);
    await p.deleteCurrent(null);
    assert.equal(S.info, "Vrelet togs bort.");
    const notice = p.toasts.pop();
    assert.equal(notice.text, "Vrelet togs bort för alltid.");
    await notice.undo();
    assert.match(p.toasts.pop().text, /^Det är för sent att ångra\./);
  }
  {
    const { p, S } = page({ trash_message: new Error("Servern svarar inte.") });
    S.folder = "inbox";
    S.messages = [row("inbox", 3)];
    S.view = view("inbox", 3);
    S.mode = "read";
    await p.deleteCurrent(null);
    assert.equal(S.mode, "read");
    assert.equal(S.messages.length, 1);
    assert.deepEqual(p.toasts.map((t) => [t.text, t.kind]), [["Servern svarar inte.", "error"]]);
  }
});

test("move with undo: the folder's name in every text; the user has moved on: no reopening", async () => {
  const { p, S } = page({ move_message: 9, undo_op: true, list_messages: [row("inbox", 4)] });
  S.folder = "inbox";
  S.messages = [row("inbox", 4)];
  S.view = view("inbox", 4);
  await p.moveCurrent({ key: "u:B", label: "B" });
  assert.deepEqual(p.calls[0], ["move_message", { account: "anna@x.se", folder: "inbox", uid: 4, dest: "u:B" }]);
  // The folder's name keeps to itself: an override in it cannot turn the full stop around.
  assert.equal([].concat(S.info).join(""), "Vrelet flyttades till \u2068B\u2069.");
  const notice = p.toasts.pop();
  assert.equal(notice.ms, 8000);
  S.folder = "u:A"; // the user opened another folder meanwhile
  await notice.undo();
  assert.equal(p.toasts.pop().text, "Vrelet ligger kvar där det låg.");
  assert.deepEqual(p.opened, []);

  const late = page({ move_message: 9, undo_op: false });
  late.S.folder = "inbox";
  late.S.messages = [row("inbox", 4)];
  late.S.view = view("inbox", 4);
  await late.p.moveCurrent({ key: "u:B", label: "B" });
  await late.p.toasts.pop().undo();
  assert.equal(late.p.toasts.pop().text, "Det är för sent att ångra. Vrelet finns i \u2068B\u2069.");
});
