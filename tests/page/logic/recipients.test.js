"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();
const EMAIL_RE = page.get("EMAIL_RE");
const plain = (v) => JSON.parse(JSON.stringify(v));

test("EMAIL_RE", () => {
  const cases = [
    ["anna@example.se", true],
    ["a@b.se", true],
    ["a@b.c", false], // one letter after the only dot
    ["a@b.co", true],
    ["a@b.co.u", true], // a further dot and one letter keep it valid
    ["a@.se", false],
    ["a@..se", true], // the dot itself counts as an allowed character
    ["a@bse", false],
    ["@b.se", false],
    ["a@", false],
    ["a b@c.se", false],
    ["a@b@c.se", false],
    ["a<b@c.se", false],
    ["a,b@c.se", false],
    ["a;b@c.se", false],
    ["a:b@c.se", false],
    ['a"b@c.se', false],
    ["a\\b@c.se", false],
    ["a(b)@c.se", false],
    ["åsa@exempel.se", true],
    ["Anna", false],
    ["", false],
  ];
  for (const [addr, want] of cases) assert.equal(EMAIL_RE.test(addr), want, addr);
});

test("splitRecipients keeps separators inside quotes and angle brackets", () => {
  const cases = [
    ["a@b.se, c@d.se", ["a@b.se", "c@d.se"]],
    ["a@b.se;c@d.se\ne@f.se", ["a@b.se", "c@d.se", "e@f.se"]],
    ['"Berg, Anna" <a@b.se>, c@d.se', ['"Berg, Anna" <a@b.se>', "c@d.se"]],
    ["Anna <a,b@c.se>; d@e.se", ["Anna <a,b@c.se>", "d@e.se"]],
    [" , ;; \n ", []],
    ["", []],
    ['"unterminated, x@y.se', ['"unterminated, x@y.se']],
  ];
  for (const [text, want] of cases) assert.deepEqual(plain(page.splitRecipients(text)), want, text);
});

test("parseOne finds the name, the address and whether it is valid", () => {
  const cases = [
    ["a@b.se", { name: "", addr: "a@b.se", valid: true }],
    ["  a@b.se.,; ", { name: "", addr: "a@b.se", valid: true }],
    ["Anna Berg <a@b.se>", { name: "Anna Berg", addr: "a@b.se", valid: true }],
    ['"Berg, Anna" < a@b.se >', { name: "Berg, Anna", addr: "a@b.se", valid: true }],
    ["<a@b.se>", { name: "", addr: "a@b.se", valid: true }],
    ["mailto:a@b.se", { name: "", addr: "a@b.se", valid: true }],
    ["Anna <MAILTO:a@b.se>", { name: "Anna", addr: "a@b.se", valid: true }],
    ["Anna", { name: "", addr: "Anna", valid: false }],
    ["Anna <>", { name: "", addr: "Anna <>", valid: false }],
    ["a@b.c", { name: "", addr: "a@b.c", valid: false }],
  ];
  for (const [piece, want] of cases) assert.deepEqual(plain(page.parseOne(piece)), want, piece);
});

test("parseRecipients and joinRecipients", () => {
  const list = page.parseRecipients('Anna <a@b.se>; "Berg; Bo" <bo@c.se>, fel');
  assert.deepEqual(plain(list), [
    { name: "Anna", addr: "a@b.se", valid: true },
    { name: "Berg; Bo", addr: "bo@c.se", valid: true },
    { name: "", addr: "fel", valid: false },
  ]);
  assert.equal(page.joinRecipients(list), 'Anna <a@b.se>, "Berg; Bo" <bo@c.se>, fel');
  assert.equal(page.joinRecipients([]), "");
});

test("endsWithSeparator only outside quotes and brackets", () => {
  const cases = [
    ["a@b.se,", true],
    ["a@b.se;  ", true],
    ["a@b.se", false],
    ['"Berg,', false],
    ['"Berg, Anna",', true],
    ["Anna <a@b.se,", false],
    ["Anna <a@b.se>,", true],
    ["<x> Anna <a,", false],
    ["", false],
  ];
  for (const [text, want] of cases) assert.equal(page.endsWithSeparator(text), want, text);
});
