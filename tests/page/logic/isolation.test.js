"use strict";
// Text from outside in a direction of its own, for places without an element of their own.
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

test("isolateText: the text as received between a first-strong isolate and its pop", () => {
  const cases = [
    ["anna@example.se", "\u2068anna@example.se\u2069"],
    ["Anna \u202EBerg", "\u2068Anna \u202EBerg\u2069"], // the override stays, closed in by the pop
    ["\u05E9\u05DC\u05D5\u05DD", "\u2068\u05E9\u05DC\u05D5\u05DD\u2069"],
    ["", "\u2068\u2069"],
    [null, "\u2068\u2069"],
  ];
  for (const [text, want] of cases) assert.equal(page.isolateText(text), want, JSON.stringify(text));
});
