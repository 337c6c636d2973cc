"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();
const plain = (v) => JSON.parse(JSON.stringify(v));
const S = page.get("S");

test("prefixSubject: replies and forwards keep an existing prefix", () => {
  const cases = [
    // [subject, forward, expected]
    ["Hej", false, "Sv: Hej"],
    ["SV: Hej", false, "SV: Hej"],
    ["   re : Hej", false, "   re : Hej"],
    ["Svar: Hej", false, "Svar: Hej"],
    ["AW:Hej", false, "AW:Hej"],
    ["Fwd: Hej", false, "Sv: Fwd: Hej"],
    ["Reseplan", false, "Sv: Reseplan"], // "re" without a colon is a word, not a prefix
    ["Sverige: nytt", false, "Sv: Sverige: nytt"],
    ["", false, "Sv: "],
    [null, false, "Sv: "],
    ["Hej", true, "Vb: Hej"],
    ["Vs: Hej", true, "Vs: Hej"],
    ["  FWD : Hej", true, "  FWD : Hej"],
    ["fw:Hej", true, "fw:Hej"],
    ["VB: Hej", true, "VB: Hej"],
    ["Sv: Hej", true, "Vb: Sv: Hej"],
    ["Fwdx: Hej", true, "Vb: Fwdx: Hej"],
    ["", true, "Vb: "],
  ];
  for (const [subject, forward, want] of cases) {
    assert.equal(page.prefixSubject(subject, forward), want, JSON.stringify([subject, forward]));
  }
});

test("withSignature: the user writes above an empty line and the signature", () => {
  const acc = (signature) => ({ id: "a@x.se", email: "a@x.se", signature });
  const cases = [
    [acc(""), "", ""],
    [acc(undefined), "", ""],
    [acc("  \n "), "rest", "rest"],
    [acc("Hälsningar\nAnna"), "", "\n\nHälsningar\nAnna\n"],
    [acc("\n  Anna  \n\n"), "", "\n\nAnna\n"],
    [acc("Anna"), "\n\n\nDen x skrev y:\n> a\n", "\n\nAnna\n\n\nDen x skrev y:\n> a\n"],
    [null, "rest", "rest"],
  ];
  for (const [a, rest, want] of cases) assert.equal(page.withSignature(a, rest), want, JSON.stringify([a, rest]));
});

const when = 1741003620; // 3 mars 2025
const message = (over) => Object.assign({
  account: "me@x.se", folder: "inbox", uid: 42, subject: "Middag", from_name: "Bo Ek", from_addr: "bo@x.se",
  reply_to: [], to: [{ name: "", addr: "me@x.se" }], cc: [], date: when, html: null,
  text: "Rad ett\nRad två\n\n  \n", attachments: [],
}, over || {});

test("quoted: the date line, each line with \"> \", trailing white space dropped", () => {
  const long = page.fmtLong(when);
  assert.ok(long.includes("2025"), long);
  assert.equal(page.quoted(message()), "\n\n\nDen " + long + " skrev Bo Ek:\n> Rad ett\n> Rad två\n");
  assert.equal(page.quoted(message({ from_name: "", text: "" })), "\n\n\nDen " + long + " skrev bo@x.se:\n> \n");
  assert.equal(page.quoted(message({ from_name: "", from_addr: "", text: "x" })), "\n\n\nDen " + long + " skrev (okänd):\n> x\n");
  // CRLF line ends, as mail has them: one quoted line per line, no empty lines between.
  assert.equal(page.quoted(message({ text: "Rad ett\r\nRad två\r\n\r\n" })), "\n\n\nDen " + long + " skrev Bo Ek:\n> Rad ett\n> Rad två\n");
});

test("uniqueAddrs: no empty address, not the user's own, each address once", () => {
  const list = [
    { name: "A", addr: "a@x.se" },
    { name: "", addr: "" },
    { name: "Jag", addr: "ME@x.se" },
    { name: "A igen", addr: "A@X.SE" },
    { name: "B", addr: "b@x.se" },
  ];
  assert.deepEqual(plain(page.uniqueAddrs(list, "me@x.se")), [{ name: "A", addr: "a@x.se" }, { name: "B", addr: "b@x.se" }]);
  assert.deepEqual(plain(page.uniqueAddrs([], "me@x.se")), []);
});

test("reply and reply to all: recipients, subject, quote and signature", () => {
  const acc = { id: "me@x.se", email: "Me@x.se", signature: "Mvh\nJag" };
  const long = page.fmtLong(when);
  const quote = "\n\n\nDen " + long + " skrev Bo Ek:\n> Rad ett\n> Rad två\n";
  const cases = [
    {
      what: "reply goes to the sender",
      v: message({ cc: [{ name: "C", addr: "c@x.se" }] }), all: false,
      to: "Bo Ek <bo@x.se>", cc: "",
    },
    {
      what: "reply goes to Reply-To, not the sender",
      v: message({ reply_to: [{ name: "Lista", addr: "lista@x.se" }] }), all: false,
      to: "Lista <lista@x.se>", cc: "",
    },
    {
      what: "reply to all: own address in neither, an address in To and Cc only in To",
      v: message({
        to: [{ name: "", addr: "ME@x.se" }, { name: "D", addr: "d@x.se" }, { name: "Bo", addr: "BO@x.se" }],
        cc: [{ name: "", addr: "me@x.se" }, { name: "D2", addr: "D@x.se" }, { name: "Berg, E", addr: "e@x.se" }],
      }),
      all: true,
      to: "Bo Ek <bo@x.se>, D <d@x.se>", cc: '"Berg, E" <e@x.se>',
    },
    {
      what: "reply to all with Reply-To: Reply-To then the To list",
      v: message({ reply_to: [{ name: "", addr: "lista@x.se" }], to: [{ name: "", addr: "f@x.se" }] }), all: true,
      to: "lista@x.se, f@x.se", cc: "",
    },
  ];
  for (const c of cases) {
    const r = plain(page.replyCompose(c.v, c.all, acc));
    assert.equal(r.to, c.to, c.what);
    assert.equal(r.cc, c.cc, c.what);
    assert.equal(r.account, "me@x.se");
    assert.equal(r.subject, "Sv: Middag");
    assert.equal(r.body, "\n\nMvh\nJag" + quote, c.what);
    assert.deepEqual(r.reply_to, { folder: "inbox", uid: 42 });
  }
  // Without a signature the quote alone.
  assert.equal(page.replyCompose(message(), false, { id: "me@x.se", email: "me@x.se", signature: "" }).body, quote);
});

test("forward: the block, the text below it, every attachment carried over, no recipients", () => {
  const long = page.fmtLong(when);
  const v = message({
    subject: "Vs: Bilder",
    to: [{ name: "Anna, A", addr: "anna@x.se" }, { name: "", addr: "me@x.se" }],
    attachments: [
      { index: 0, name: "bild.png", mime: "image/png", size: 2048, image: "data:x", dangerous: false },
      { index: 1, name: "a.pdf", mime: "application/pdf", size: 10, image: null, dangerous: false },
    ],
  });
  const r = plain(page.forwardCompose(v, { id: "me@x.se", email: "me@x.se", signature: "Jag" }));
  const block = "\n\n---------- Vidarebefordrat vrel ----------\nFrån: Bo Ek <bo@x.se>\nDatum: " + long +
    "\nÄmne: Vs: Bilder\nTill: \"Anna, A\" <anna@x.se>, me@x.se\n\n";
  assert.equal(r.body, "\n\nJag" + block + "Rad ett\nRad två\n\n  \n");
  assert.equal(r.subject, "Vs: Bilder");
  assert.deepEqual(r.forward_of, { folder: "inbox", uid: 42 });
  assert.deepEqual(r.forward_atts, [{ index: 0, name: "bild.png", size: 2048 }, { index: 1, name: "a.pdf", size: 10 }]);
  assert.equal(r.to, undefined);
  // No sender name: the address alone; no subject: an empty line after "Ämne: ".
  const bare = plain(page.forwardCompose(message({ from_name: "", subject: "", to: [], text: "" }), { signature: "" }));
  assert.equal(bare.body, "\n\n---------- Vidarebefordrat vrel ----------\nFrån: bo@x.se\nDatum: " + long +
    "\nÄmne: \nTill: \n\n");
  assert.equal(bare.subject, "Vb: ");
  const crlf = plain(page.forwardCompose(message({ text: "A\r\nB\r\n" }), { signature: "" }));
  assert.ok(crlf.body.endsWith("\n\nA\nB\n"), JSON.stringify(crlf.body));
});

test("the record sent to the core", () => {
  const c = {
    account: "me@x.se",
    toList: [{ name: "Berg, Anna", addr: "anna@x.se", valid: true }, { name: "", addr: "inte en adress", valid: false }],
    ccList: [],
    subject: "Hej", body: "text", body_html: "",
    attachments: [{ path: "/tmp/a.pdf", name: "a.pdf", size: 3 }],
    forward_atts: [{ index: 2, name: "b.png", size: 4 }],
    reply_to: null, forward_of: { folder: "inbox", uid: 7 }, draft_uid: 0,
  };
  assert.deepEqual(plain(page.composeToBackend(c)), {
    account: "me@x.se", to: '"Berg, Anna" <anna@x.se>, inte en adress', cc: "", subject: "Hej", body: "text",
    body_html: null, attachments: ["/tmp/a.pdf"], reply_to: null, forward_of: { folder: "inbox", uid: 7 },
    forward_attachments: [2], draft_uid: 0,
  });
});

test("content test: changed and something written", () => {
  const base = { dirty: true, toList: [], ccList: [], subject: "", body: "", attachments: [], forward_atts: [] };
  const cases = [
    [{}, false],
    [{ subject: "  " , body: "\n\n" }, false],
    [{ dirty: false, subject: "x" }, false],
    [{ toList: [{ addr: "a@x.se" }] }, true],
    [{ ccList: [{ addr: "a@x.se" }] }, true],
    [{ subject: "x" }, true],
    [{ body: "x" }, true],
    [{ attachments: [{ path: "/a" }] }, true],
    [{ forward_atts: [{ index: 0 }] }, false], // forwarded attachments alone do not count
  ];
  for (const [over, want] of cases) {
    assert.equal(page.composeHasContent(Object.assign({}, base, over)), want, JSON.stringify(over));
  }
});

test("a refused send goes to the field it is about", () => {
  const input = (message) => ({ kind: "input", message });
  const cases = [
    [input("Skriv vem vrelet ska skickas till."), "to"],
    [input("Adressen \"x\" ser inte ut som en riktig e-postadress. Kontrollera stavningen."), "to"],
    [input("Vrelet saknar mottagare."), "to"],
    [input("Ogiltig e-postadress."), "to"],
    [input("TILL saknas"), "to"],
    // The attachments' own texts belong under the attachments, never under To.
    [input("Bilagorna är för stora för att skickas (högst 24 MB tillsammans). Ta bort någon bilaga och försök igen."), "attachments"],
    [input("Filen \"till mamma.pdf\" kunde inte läsas. Den kan ha flyttats eller tagits bort."), "attachments"],
    [input("Något tillsammans med annat."), null],
    [input("Kontot finns inte längre."), null],
    [{ kind: "offline", message: "Skriv vem vrelet ska skickas till." }, null],
    [{ kind: "other", message: "Adressen finns inte." }, null],
    ["en text utan sort", null],
  ];
  for (const [err, want] of cases) assert.equal(page.sendErrorField(err), want, JSON.stringify(err));
});

test("the ways in: reply, forward and a new message open with their title and focus", async () => {
  const opened = [];
  const p = loadPage();
  p.openCompose = (c, title, focus) => opened.push({ c: plain(c), title, focus });
  const St = p.get("S");
  St.accounts = [{ id: "me@x.se", email: "me@x.se", name: "Jag", signature: "Jag" }];
  St.account = "me@x.se";
  St.view = message({ to: [{ name: "", addr: "me@x.se" }, { name: "", addr: "g@x.se" }] });
  await p.startReply(false);
  await p.startReply(true);
  await p.startForward();
  await p.startNew();
  assert.deepEqual(opened.map((o) => [o.title, o.focus]),
    [["Svara", "body"], ["Svara alla", "body"], ["Vidarebefordra", "to"], ["Nytt vrel", "to"]]);
  assert.equal(opened[0].c.to, "Bo Ek <bo@x.se>");
  assert.equal(opened[1].c.to, "Bo Ek <bo@x.se>, g@x.se");
  assert.equal(opened[3].c.body, "\n\nJag\n");
  assert.equal(S.compose, null); // the shared page of the other tests is untouched
});

test("autosaveDelay: 800 ms after the last change, at most 1000 ms after the first one not copied", () => {
  const cases = [
    // [now, firstUnsaved, expected delay]
    [1000, 1000, 800], // the first change: the idle wait
    [1100, 1000, 800], // still within the idle wait of the maximum
    [1200, 1000, 800],
    [1300, 1000, 700], // the maximum comes sooner than the idle wait
    [1900, 1000, 100],
    [2000, 1000, 0],
    [2600, 1000, 0], // overdue: at once
    [1000, 50000, 800], // a clock set back never puts the copy off past the idle wait
  ];
  for (const [now, first, want] of cases) assert.equal(page.autosaveDelay(now, first), want, JSON.stringify([now, first]));
});

// The page with a clock and timers of its own and a local storage that notes when it was written.
function pageWithClock() {
  let now = 1_000_000;
  const timers = new Map();
  let ids = 0;
  class FakeDate extends Date {
    static now() { return now; }
  }
  const saves = [];
  const localStorage = {
    getItem: () => null,
    setItem: (k, v) => saves.push({ at: now, key: k, value: v }),
    removeItem: () => {},
  };
  const p = loadPage({
    Date: FakeDate,
    localStorage,
    setTimeout: (fn, ms) => { timers.set(++ids, { at: now + ms, fn }); return ids; },
    clearTimeout: (id) => timers.delete(id),
  });
  // Runs every timer due up to `to`, in time order, with the clock at each one's time.
  const advance = (to) => {
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= to).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = to;
  };
  return { p, saves, advance, now: () => now };
}

test("the local copy: steady typing is copied at least once a second; a pause copies 800 ms after the last key", () => {
  const { p, saves, advance, now } = pageWithClock();
  const St = p.get("S");
  St.mode = "compose";
  St.compose = { account: "me@x.se", toList: [], ccList: [], subject: "", body: "", body_html: null, attachments: [],
    forward_atts: [], reply_to: null, forward_of: null, draft_uid: null, title: "Nytt vrel", showCc: false, dirty: false };
  const start = now();
  const keys = [];
  // 43 keys in 5.7 s, never a pause of 800 ms; then quiet.
  for (let i = 0; i < 43; i++) {
    advance(start + Math.round(i * 5700 / 42));
    St.compose.body += "a";
    keys.push({ at: now(), length: St.compose.body.length });
    p.markDirty();
  }
  const last = now();
  advance(last + 3000);

  assert.ok(saves.every((s) => s.key === "vrel.compose"));
  // Every key is in a copy no later than 1000 ms after it was typed.
  for (const k of keys) {
    const copy = saves.find((s) => s.at >= k.at && JSON.parse(s.value).body.length >= k.length);
    assert.ok(copy && copy.at - k.at <= 1000, `key at +${k.at - start} ms copied at ${copy ? "+" + (copy.at - start) : "never"}`);
  }
  // Not a copy per key: about one a second, and the last within 800 ms of the last key.
  assert.ok(saves.length >= 5 && saves.length <= 8, String(saves.length));
  const final = saves[saves.length - 1];
  assert.ok(final.at > last && final.at - last <= 800, String(final.at - last));
  assert.equal(JSON.parse(final.value).body, "a".repeat(43));
  assert.equal(JSON.parse(final.value).dirty, true);

  // One key after the quiet: the idle wait again, not an overdue copy.
  const before = saves.length;
  St.compose.body += "b";
  p.markDirty();
  advance(now() + 799);
  assert.equal(saves.length, before);
  advance(now() + 1);
  assert.equal(saves.length, before + 1);

  // Leaving cancels a pending copy, and the next change starts a new maximum wait.
  p.markDirty();
  advance(now() + 500);
  p.cancelAutosave();
  advance(now() + 5000);
  assert.equal(saves.length, before + 1);
  p.markDirty();
  advance(now() + 799);
  assert.equal(saves.length, before + 1);
  advance(now() + 1);
  assert.equal(saves.length, before + 2);
});
