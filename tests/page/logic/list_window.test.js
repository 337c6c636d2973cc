"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

test("listWindowRange: the rows in view and a margin on each side, never outside the list", () => {
  // offset, view height, stride, rows, margin -> [start, end)
  const cases = [
    [0, 700, 70, 10000, 8, [0, 18]], // at the top: nothing above to draw
    [7000, 700, 70, 10000, 8, [92, 118]], // rows 100..109 in view
    [7035, 700, 70, 10000, 8, [92, 119]], // half a row cut at both edges
    [699930, 700, 70, 10000, 8, [9991, 10000]], // the last row at the top of the view
    [0, 700, 70, 5, 8, [0, 5]], // a short list is drawn whole
    [0, 700, 70, 0, 8, [0, 0]], // nothing to draw
    [900000, 700, 70, 10000, 8, [9991, 10000]], // a scroll position the list no longer reaches
    [-50, 700, 70, 100, 8, [0, 18]], // the bounce above the top
    [0, 0, 70, 100, 8, [0, 9]], // a list not laid out yet still draws its first rows
    [140, 700, 0, 100, 8, [0, 20]], // no measured stride yet: the guess of 74 px
  ];
  for (const [offset, view, stride, count, margin, want] of cases) {
    const { start, end } = page.listWindowRange(offset, view, stride, count, margin);
    assert.deepEqual([start, end], want, `${offset} ${view} ${stride} ${count}`);
  }
});
