"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

test("signature: trailing spaces of each line and blank lines at both ends go, inner breaks stay", () => {
  const cases = [
    ["", ""],
    ["  \n\t\n", ""],
    ["Anna  \t", "Anna"],
    ["\n\nHälsningar   \n\nAnna\t\n070-1\n\n\n", "Hälsningar\n\nAnna\n070-1"],
    ["  Indrag behålls", "  Indrag behålls"],
    ["a\r\nb  \r\n", "a\nb"],
  ];
  for (const [typed, want] of cases) assert.equal(page.cleanSignature(typed), want, JSON.stringify(typed));
});

test("ports as typed: a decimal number, else 0", () => {
  const cases = [["993", 993], [" 587 ", 587], ["", 0], ["abc", 0], ["99x", 0], ["-1", 0], ["1.5", 0], ["0465", 465]];
  for (const [typed, want] of cases) assert.equal(page.portValue(typed), want, JSON.stringify(typed));
});

test("the domain of an address: after the first @, up to a second one", () => {
  const cases = [
    ["anna@Exempel.SE ", "exempel.se"],
    ["anna", ""],
    ["anna@", ""],
    ["a@b@c.se", "b"],
    ["  @gmail.com", "gmail.com"],
    ["anna@företag", "företag"], // no dot: the form asks nothing
  ];
  for (const [typed, want] of cases) assert.equal(page.formDomain(typed), want, JSON.stringify(typed));
});

test("the version line promises self-update only for a build that can update itself", () => {
  assert.equal(page.versionLine("1.0.17", true), "Vrel version 1.0.17. Vrel uppdaterar sig själv när det startar.");
  assert.equal(page.versionLine("1.0.17", false), "Vrel version 1.0.17.");
  assert.equal(page.versionLine("", true), "");
});
