"use strict";
// The kind and time of the notices that follow the user's actions: a too-late undo and a copied
// address are plain notices; an error notice lasts 5000 ms unless its action names another time.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const ACCOUNT = "anna@x.se";

// A page whose bridge answers from a table, whose notices are recorded with the kind and time
// they will have (toast's defaults filled in), and whose drawing is left out.
function page(answers, extra) {
  const p = loadPage(Object.assign({ URL, setTimeout: () => 0, clearTimeout: () => {} }, extra || {}));
  p.call = async (cmd) => {
    const a = answers[cmd];
    if (a instanceof Error) throw { kind: "other", message: a.message };
    return typeof a === "function" ? a() : a;
  };
  for (const n of ["renderList", "renderMain", "renderSidebar", "renderListHeader", "updateBadge", "refreshCounts",
    "openMessage", "loadFolders", "reloadList", "storageRemove", "storageSet"]) p[n] = async () => {};
  // A name from outside stands in a text as the isolate marks show it.
  p.isolate = (t) => "\u2068" + t + "\u2069";
  p.notices = [];
  p.toast = (text, o) => {
    const n = Object.assign({ kind: "info", ms: 5000 }, o || {});
    p.notices.push({ text: [].concat(text).join(""), kind: n.kind, ms: n.ms, undo: n.undo });
    return { close() {}, update() {} };
  };
  const S = p.get("S");
  S.accounts = [{ id: ACCOUNT, email: ACCOUNT }];
  S.account = ACCOUNT;
  S.userFolders = [{ key: "u:A", label: "A" }];
  return { p, S };
}

const seen = (p) => p.notices.map((n) => [n.text, n.kind, n.ms]);

async function undoAfter(p) {
  const offer = p.notices.pop();
  assert.equal(typeof offer.undo, "function", "the notice offers Ångra");
  await offer.undo();
}

test("too late to undo: a plain notice of 6000 ms after a deletion, a move or a discarded draft", async () => {
  const view = (folder) => ({ account: ACCOUNT, folder, uid: 7, subject: "s", to: [], cc: [] });
  const cases = [
    ["deleted", "inbox", (p) => p.deleteCurrent(null), "Det är för sent att ångra. Vrelet finns i papperskorgen."],
    ["deleted for good", "trash", (p) => p.deleteCurrent(null), /^Det är för sent att ångra\./],
    ["moved", "inbox", (p) => p.moveCurrent({ key: "u:A", label: "A" }), "Det är för sent att ångra. Vrelet finns i \u2068A\u2069."],
  ];
  for (const [what, folder, act, text] of cases) {
    for (const undo of [false, new Error("borta")]) { // a failing undo counts as too late
      const { p, S } = page({ trash_message: 1, move_message: 2, undo_op: undo });
      S.folder = folder;
      S.messages = [{ account: ACCOUNT, folder, uid: 7 }];
      S.view = view(folder);
      await act(p);
      await undoAfter(p);
      assert.equal(p.notices.length, 1, what);
      const [late] = p.notices;
      if (text instanceof RegExp) assert.match(late.text, text, what);
      else assert.equal(late.text, text, what);
      assert.deepEqual([late.kind, late.ms], ["info", 6000], what);
    }
  }

  const { p, S } = page({ trash_message: 3, undo_op: false });
  p.get("composeFields").length = 0;
  S.compose = { account: ACCOUNT, draft_uid: 9, toList: [], ccList: [], attachments: [], forward_atts: [] };
  S.mode = "compose";
  await p.discardCompose(null);
  await undoAfter(p);
  assert.deepEqual(seen(p), [["Det är för sent att ångra. Utkastet finns i papperskorgen.", "info", 6000]]);
});

test("a copied address or link is a plain notice of 6000 ms; a refused copy an error of 5000 ms", async () => {
  const ok = page({}, { navigator: { clipboard: { writeText: async () => {} } } }).p;
  await ok.copyText("bo@x.se", "Adressen är kopierad.");
  assert.deepEqual(seen(ok), [["Adressen är kopierad. Högerklicka där du vill ha den och välj Klistra in.", "info", 6000]]);

  const refused = page({}, { navigator: { clipboard: { writeText: async () => { throw new Error("nej"); } } } }).p;
  refused.copyByTextArea = () => false;
  await refused.copyText("https://x.se/", "Länken är kopierad.");
  assert.deepEqual(seen(refused), [["Det gick inte att kopiera. Försök igen.", "error", 5000]]);
});

test("failures of choosing files, discarding a draft and removing an account: error notices of 5000 ms", async () => {
  const compose = () => ({ account: ACCOUNT, draft_uid: 9, toList: [], ccList: [], attachments: [], forward_atts: [] });
  const cases = [
    ["pick_files", async (p, S) => {
      S.compose = compose();
      await p.attachFiles(null, () => {});
    }],
    ["trash_message", async (p, S) => {
      S.compose = compose();
      S.mode = "compose";
      await p.discardCompose(null);
      assert.equal(S.mode, "compose", "the view stays");
    }],
    ["remove_account", async (p) => {
      // Two clicks on the remove button: the first arms it, the second removes.
      let click = null;
      p.btn = (label, iconName, onclick) => {
        click = onclick;
        return { querySelector: () => null, classList: { contains: () => false }, isConnected: true };
      };
      p.busy = (button, label, fn) => fn();
      p.removeButton({ id: ACCOUNT, email: ACCOUNT });
      await click();
      await click();
    }],
  ];
  for (const [cmd, act] of cases) {
    const { p, S } = page({ [cmd]: new Error("Servern svarar inte.") });
    p.get("composeFields").length = 0;
    await act(p, S);
    assert.deepEqual(seen(p), [["Servern svarar inte.", "error", 5000]], cmd);
  }
});

test("a send that fails at once keeps its error up for 9000 ms, longer than other commands' 5000", async () => {
  const { p, S } = page({ send_email: new Error("Servern svarar inte.") });
  p.get("composeFields").length = 0;
  S.compose = { account: ACCOUNT, draft_uid: null, toList: [{ name: "", addr: "bo@x.se", valid: true }], ccList: [],
    attachments: [], forward_atts: [], subject: "", body: "" };
  S.mode = "compose";
  await p.sendCompose(null);
  assert.deepEqual(seen(p), [["Servern svarar inte.", "error", 9000]]);
});

test("a refused send says its first sentence once and keeps the server's words", async () => {
  const lead = "Vrelet kunde inte skickas.";
  const server = "Servern svarade: permanent error (550): 5.1.1 <x@example.test>: Recipient address rejected";
  const cases = [
    [lead + " " + server, lead + " " + server], // the core's refusal already begins with it
    [server, lead + " " + server],
    ["Vrelet kunde inte skickasX", lead + " Vrelet kunde inte skickasX"],
    ["", lead],
    [undefined, lead],
  ];
  for (const [message, want] of cases) {
    const { p } = page({});
    p.onSendFailed({ id: 4, kind: "other", message });
    assert.deepEqual(seen(p), [[want, "error", 12000]], JSON.stringify(message));
  }
  const { p } = page({});
  p.onSendFailed({ id: 4, kind: "offline", message: "Ingen anslutning." });
  assert.deepEqual(seen(p), [["Ingen internetanslutning just nu. Vrelet skickas automatiskt när internet fungerar igen.",
    "info", 9000]]);
});

test("notices stand clear of the compose actions where these lie in their band, else 26 px up", () => {
  const { p } = page({});
  const band = (height) => ({ left: 340, right: 980, height });
  const row = (top, bottom, left = 655, right = 1288) => ({ top, bottom, left, right });
  const cases = [
    // [what, row, notices' height, window height, expected {bottom, right}]
    ["no compose view", null, 60, 860, [26, null]],
    ["no notice", row(780, 834), 0, 860, [26, null]],
    ["the row at the pane's bottom edge", row(780, 860), 60, 860, [860 - 780 + 12, null]],
    ["three notices over a row at the bottom", row(780, 860), 200, 860, [92, null]],
    ["a short compose view: the row ends above the notices", row(690, 750), 60, 860, [26, null]],
    ["a short compose view: the row reaches into the notices", row(730, 790), 60, 860, [860 - 730 + 12, null]],
    ["the row scrolled far above the notices", row(100, 160), 60, 860, [26, null]],
    ["the row beside the notices", row(780, 860, 990, 1300), 60, 860, [26, null]],
    ["no room above the row: under it", row(100, 400), 200, 620, [8, null]],
    ["no room above or under a row as high as the window: on its left", row(308, 590, 672, 968), 300, 620, [26, 660]],
  ];
  for (const [what, r, height, winH, [bottom, right]] of cases) {
    const got = p.toastPlace(r, band(height), winH);
    assert.deepEqual([got.bottom, got.right], [bottom, right], what);
    if (r && height > 0) {
      // Wherever they stand, the notices and the row do not meet.
      const top = winH - got.bottom - height;
      const [left, rightEdge] = got.right === null ? [340, 980] : [got.right - 640, got.right];
      assert.ok(winH - got.bottom <= r.top || top >= r.bottom || r.left >= rightEdge || r.right <= left, what);
      assert.ok(top >= 0 && left >= 0, what);
    }
  }
});

test("a row that leaves the notices no room anywhere: they stay where they were", () => {
  const { p } = page({});
  const got = p.toastPlace({ top: 40, bottom: 560, left: 300, right: 1288 }, { left: 340, right: 980, height: 200 }, 620);
  assert.deepEqual([got.bottom, got.right], [26, null]);
});
