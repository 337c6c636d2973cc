"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const p = loadPage();
const FIRST = p.get("ATT_FIRST");
const BOX = p.get("ATT_BOX");

test("the first cards and the boxes cover every attachment once, in order, in bounded boxes", () => {
  for (const total of [1, 2, FIRST - 1, FIRST, FIRST + 1, FIRST + BOX, FIRST + BOX + 1, 5000, 50000, 123457]) {
    const { first, boxes } = p.attachmentBoxes(total);
    assert.equal(first, Math.min(total, FIRST), `first of ${total}`);
    let at = first;
    for (const [start, end] of boxes) {
      assert.equal(start, at, `boxes of ${total} follow each other`);
      assert.ok(end > start && end - start <= BOX, `a box of ${total}: ${start}..${end}`);
      at = end;
    }
    assert.equal(at, total, `every attachment of ${total}`);
    // A short list is drawn whole with the message, without a button.
    assert.equal(boxes.length === 0, total <= FIRST, `${total}`);
  }
  // The first view and a box stay small: a box is drawn within one frame.
  assert.ok(FIRST <= 100 && BOX <= 100);
});

test("the button names the whole count", () => {
  assert.equal(p.showAllAttachmentsLabel(50000), "Visa alla 50000 bilagor");
  assert.equal(p.showAllAttachmentsLabel(101), "Visa alla 101 bilagor");
});

test("a box never drawn expects the height its cards take; a box above the view keeps the view in place", () => {
  // 100 cards of 60 px with 14 px between them: 50 more take 50 * 60 + 49 * 14.
  assert.equal(p.expectedBoxHeight(50, 100, 100 * 60 + 99 * 14), 50 * 60 + 49 * 14);
  assert.equal(p.expectedBoxHeight(7, 100, 100 * 60 + 99 * 14), 7 * 60 + 6 * 14);
  assert.equal(p.expectedBoxHeight(50, 0, 0), 0);
  // Filled above the view's top (it grew by 300): the view moves with it; below it, nothing moves.
  assert.equal(p.keepInPlace(-2000, 100, 3000, 3300), 300);
  assert.equal(p.keepInPlace(-2000, 100, 3300, 3000), -300);
  assert.equal(p.keepInPlace(400, 100, 3000, 3300), 0);
});

test("chips that wrap in lines: a box never drawn expects the lines its chips take", () => {
  const GAP = p.get("CHIP_GAP");
  // 100 chips, four to a line of 34 px, 8 px between lines: 50 more take 12.5 lines' worth.
  const lines = (n) => n * 34 + (n - 1) * GAP;
  assert.equal(p.expectedBoxHeight(50, 100, lines(25), GAP), Math.round(12.5 * (34 + GAP) - GAP));
  // Never more than one line off the 13 lines they really take.
  assert.ok(Math.abs(p.expectedBoxHeight(50, 100, lines(25), GAP) - lines(13)) <= 34 + GAP);
});

test("what the drawn items took: their count, from the top of the first to the foot of the last", () => {
  const cases = [
    // [rects, expected]
    [[], { count: 0, height: 0 }],
    [[{ top: 10, bottom: 44 }], { count: 1, height: 34 }],
    // Chips side by side in a line, then a second line; one taken away leaves no hole in the count.
    [[{ top: 10, bottom: 44 }, { top: 10, bottom: 44 }, { top: 52, bottom: 86 }], { count: 3, height: 76 }],
    // Scrolled above the view: the tops are negative.
    [[{ top: -500, bottom: -466 }, { top: -458, bottom: -424 }], { count: 2, height: 76 }],
  ];
  for (const [rects, want] of cases) assert.deepEqual({ ...p.sampleOf(rects) }, want, JSON.stringify(rects));
});
