"use strict";
// Text from outside in a direction of its own, for places without an element of their own: a
// name with direction controls in it, put into a sentence through isolateText, turns nothing of
// the sentence around it.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

const LRE = 0x202a, RLE = 0x202b, PDF = 0x202c, LRO = 0x202d, RLO = 0x202e;
const LRI = 0x2066, RLI = 0x2067, FSI = 0x2068, PDI = 0x2069;
const MAX_DEPTH = 125;

// Strong right-to-left letters (Hebrew, Arabic and their neighbours) and strong left-to-right
// ones (any other letter), enough for the texts below.
const isR = (c) => (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff);
const isL = (ch) => /\p{L}/u.test(ch) && !isR(ch.codePointAt(0));

// The direction an FSI at `from` opens: its first strong letter up to its matching PDI, skipping
// nested isolates (rules P2 and P3 applied to the isolate's text).
function fsiIsRtl(chars, from) {
  let depth = 0;
  for (let i = from + 1; i < chars.length; i++) {
    const c = chars[i].codePointAt(0);
    if (c === LRI || c === RLI || c === FSI) depth++;
    else if (c === PDI) {
      if (depth === 0) return false;
      depth--;
    } else if (depth === 0 && isR(c)) return true;
    else if (depth === 0 && isL(chars[i])) return false;
  }
  return false;
}

// Rules X1 to X8 of the Unicode bidirectional algorithm for a left-to-right paragraph: for each
// character its embedding level and the direction an override forces on it (null for none);
// embedding and override controls themselves are removed (rule X9) and give null.
function explicitLevels(text) {
  const chars = Array.from(text);
  const stack = [{ level: 0, override: null, isolate: false }];
  let overflowIsolates = 0, overflowEmbeddings = 0, validIsolates = 0;
  const out = [];
  chars.forEach((ch, i) => {
    const c = ch.codePointAt(0);
    const top = stack[stack.length - 1];
    if (c === LRE || c === RLE || c === LRO || c === RLO) {
      const rtl = c === RLE || c === RLO;
      const level = rtl ? (top.level + 1) | 1 : (top.level + 2) & ~1;
      if (level <= MAX_DEPTH && overflowIsolates === 0 && overflowEmbeddings === 0) {
        stack.push({ level, override: c === RLO ? "R" : c === LRO ? "L" : null, isolate: false });
      } else if (overflowIsolates === 0) overflowEmbeddings++;
      out.push(null);
    } else if (c === LRI || c === RLI || c === FSI) {
      out.push({ ch, level: top.level, override: top.override });
      const rtl = c === RLI || (c === FSI && fsiIsRtl(chars, i));
      const level = rtl ? (top.level + 1) | 1 : (top.level + 2) & ~1;
      if (level <= MAX_DEPTH && overflowIsolates === 0 && overflowEmbeddings === 0) {
        validIsolates++;
        stack.push({ level, override: null, isolate: true });
      } else overflowIsolates++;
    } else if (c === PDI) {
      if (overflowIsolates > 0) overflowIsolates--;
      else if (validIsolates > 0) {
        overflowEmbeddings = 0;
        while (!stack[stack.length - 1].isolate) stack.pop();
        stack.pop();
        validIsolates--;
      }
      const now = stack[stack.length - 1];
      out.push({ ch, level: now.level, override: now.override });
    } else if (c === PDF) {
      if (overflowIsolates === 0) {
        if (overflowEmbeddings > 0) overflowEmbeddings--;
        else if (!top.isolate && stack.length >= 2) stack.pop();
      }
      out.push(null);
    } else out.push({ ch, level: top.level, override: top.override });
  });
  return out;
}

// What the characters of `tail`, at the end of `text`, get: all of the sentence's own level 0
// and no override.
function tailOf(text, tail) {
  const levels = explicitLevels(text);
  return levels.slice(levels.length - Array.from(tail).length);
}

test("a name with direction controls inside a sentence keeps the sentence's order", () => {
  const plain = { level: 0, override: null };
  const cases = [
    // [what, the name, the sentence's end after it]
    ["a right-to-left override in a folder's name", "Kvitton \u202e2024", "."],
    ["an override and an embedding, neither closed", "\u202eAnna \u202bBerg", " – klicka för att ändra"],
    ["an isolate opened and not closed", "Bo \u2067Ek", " nu"],
    ["a close of an isolate the name did not open", "Ek\u2069\u202e", " är sparade."],
    ["a Hebrew name", "\u05e9\u05dc\u05d5\u05dd", ", bo@x.se"],
    ["a name of only controls", "\u202e\u202d\u202b", "."],
    ["a Hebrew name that opens a left-to-right isolate", "\u05e9\u05dc\u05d5\u05dd \u2066x", " är sparade."],
    ["a pop of the name's own before an override", "Ek\u2069\u202e", "."],
  ];
  for (const [what, name, tail] of cases) {
    const sentence = "Vrelet flyttades till " + page.isolateText(name) + tail;
    for (const got of tailOf(sentence, tail)) assert.deepEqual({ level: got.level, override: got.override }, plain, what);
    // The text before the name is the sentence's too.
    for (const got of explicitLevels(sentence).slice(0, 22)) assert.deepEqual({ level: got.level, override: got.override }, plain, what);
  }
});

test("without the isolate, the same override would turn the end of the sentence around", () => {
  // The check above has teeth: the bare name leaves the full stop under its override.
  const [stop] = tailOf("Vrelet flyttades till Kvitton \u202e2024.", ".");
  assert.deepEqual({ level: stop.level, override: stop.override }, { level: 1, override: "R" });
});

test("the name itself stays as received and runs in its own direction", () => {
  assert.equal(page.isolateText("Anna \u202eBerg"), "\u2068Anna \u202eBerg\u2069");
  assert.equal(page.isolateText(null), "\u2068\u2069");
  // A Hebrew name opens a right-to-left isolate (odd level), a Swedish one a left-to-right one.
  const levelOf = (name) => explicitLevels("Till " + page.isolateText(name) + ".")[6].level;
  assert.equal(levelOf("\u05e9\u05dc\u05d5\u05dd"), 1);
  assert.equal(levelOf("Åsa"), 2);
  // Inside the name its override still holds.
  const inside = explicitLevels("x" + page.isolateText("a\u202eb"))[4];
  assert.deepEqual([inside.ch, inside.override], ["b", "R"]);
});

test("an isolate the name leaves open is closed at its end; a stray close is left out", () => {
  const cases = [
    ["Bo \u2067Ek", "\u2068Bo \u2067Ek\u2069\u2069"],
    ["\u2066a\u2068b", "\u2068\u2066a\u2068b\u2069\u2069\u2069"],
    ["Ek\u2069\u202e", "\u2068Ek\u202e\u2069"],
    ["\u2067a\u2069\u2069b", "\u2068\u2067a\u2069b\u2069"],
  ];
  for (const [name, want] of cases) assert.equal(page.isolateText(name), want, JSON.stringify(name));
});
