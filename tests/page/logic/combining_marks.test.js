"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { loadPage } = require("./load_page");

const page = loadPage();
const ACUTE = "\u0301";
const MUSICAL = "\u{1D167}"; // a combining mark outside the basic plane: two code units

// A plain object of this context, so that deepEqual compares the values alone.
const cut = (text, carry = 0) => {
  const r = page.cutMarkRuns(text, carry);
  return { text: r.text, carry: r.carry };
};

// The cases the core's cutter is tested with too: pieces of text, a string or [string, times].
const SHARED = JSON.parse(fs.readFileSync(path.join(__dirname, "../../cases/mark_runs.json"), "utf8")).cases;
const joined = (pieces) => pieces.map((p) => (typeof p === "string" ? p : p[0].repeat(p[1]))).join("");

test("the page cuts the same runs as the core, by the shared cases", () => {
  assert.ok(SHARED.length > 20);
  for (const c of SHARED) {
    const text = joined(c.in);
    const want = c.out ? joined(c.out) : text;
    const got = cut(text).text;
    // Compared by length first: a failing flood would print a megabyte.
    assert.equal(got.length, want.length, c.name);
    assert.equal(got, want, c.name);
  }
});

test("ordinary text in many scripts is left exactly as written", () => {
  const texts = [
    "Hej! Räksmörgås åt Örjan på Ålandsbanken, 12:30.",
    "Tiếng Việt có dấu: Người ở đâu? Chúc mừng năm mới!",
    "Tiếng Việt có dấu: Người ở đâu? Chúc mừng năm mới!".normalize("NFD"), // marks as separate letters
    "नमस्ते, आप कैसे हैं? क्षत्रिय श्रृंखला द्वितीय",
    "שָׁלוֹם עֲלֵיכֶם",
    "السَّلَامُ عَلَيْكُمْ",
    "Zalgo-ish but modest: a\u0301\u0302\u0303\u0304 e\u0308\u0323",
    "",
  ];
  for (const t of texts) assert.equal(cut(t).text, t, t);
  assert.equal(cut("e\u0308\u0323").carry, 2); // the marks a text ends in go on to the next one
});

test("a run is cut after 30 marks, however long it was", () => {
  const cases = [
    // [marks on the letter, marks kept]
    [29, 29],
    [30, 30],
    [31, 30],
    [100_000, 30],
    [1_000_000, 30],
  ];
  for (const [n, kept] of cases) {
    const r = cut("x" + ACUTE.repeat(n) + "y");
    assert.equal(r.text, "x" + ACUTE.repeat(kept) + "y", `${n} marks`);
    assert.equal(r.carry, 0);
  }
  // Each base letter gets its own 30; only the excess goes.
  assert.equal(cut("a" + ACUTE.repeat(40) + "b" + ACUTE.repeat(40)).text,
    "a" + ACUTE.repeat(30) + "b" + ACUTE.repeat(30));
  // Marks outside the basic plane count one each and are never split in half.
  const r = cut("a" + MUSICAL.repeat(50));
  assert.equal(r.text, "a" + MUSICAL.repeat(30));
  assert.equal(r.carry, 50); // the run's own length: the next text has no room left either
  assert.equal(cut("a" + ACUTE.repeat(29) + MUSICAL.repeat(3)).text, "a" + ACUTE.repeat(29) + MUSICAL);
});

test("a run goes on across text nodes: the count is carried, a letter ends it", () => {
  // "a" and 20 marks in one node, then 20 more marks in the next: 10 of those are kept.
  const first = cut("a" + ACUTE.repeat(20));
  assert.deepEqual(first, { text: "a" + ACUTE.repeat(20), carry: 20 });
  const second = cut(ACUTE.repeat(20), first.carry);
  assert.deepEqual(second, { text: ACUTE.repeat(10), carry: 40 });
  // Nodes of marks only, one after another, keep nothing once the run is full.
  assert.deepEqual(cut(ACUTE.repeat(5), second.carry), { text: "", carry: 45 });
  // A letter starts a new run; an empty node changes nothing.
  assert.deepEqual(cut("", 30), { text: "", carry: 30 });
  assert.deepEqual(cut("b" + ACUTE.repeat(31), 30), { text: "b" + ACUTE.repeat(30), carry: 31 });
  assert.deepEqual(cut("b c", 30), { text: "b c", carry: 0 });
});
