"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();
const secs = (...parts) => new Date(...parts).getTime() / 1000;

test("fmtShort: today, yesterday, this year, other years", () => {
  // Far from any change to or from summer time, so the table holds in every time zone.
  const now = new Date(2025, 1, 10, 12, 0).getTime();
  const cases = [
    [0, ""],
    [undefined, ""],
    [secs(2025, 1, 10, 8, 5), "Idag 08:05"],
    [secs(2025, 1, 10, 0, 0), "Idag 00:00"],
    [secs(2025, 1, 11, 9, 30), "Idag 09:30"], // a date in the future counts as today
    [secs(2025, 1, 9, 23, 59), "Igår 23:59"],
    [secs(2025, 1, 9, 0, 0), "Igår 00:00"],
    [secs(2025, 1, 8, 23, 59), "8 feb"],
    [secs(2025, 0, 1, 10, 0), "1 jan"],
    [secs(2024, 11, 31, 23, 0), "31 dec 2024"],
    [secs(2023, 2, 3, 7, 0), "3 mars 2023"],
  ];
  for (const [ts, want] of cases) assert.equal(page.fmtShort(ts, now), want, String(ts));
});

test("fmtLong: Swedish weekday, day, month and year, then the time", () => {
  assert.equal(page.fmtLong(secs(2025, 2, 3, 14, 7)), "måndag 3 mars 2025 kl. 14:07");
  assert.equal(page.fmtLong(secs(2024, 11, 24, 8, 5)), "tisdag 24 december 2024 kl. 08:05");
  assert.equal(page.fmtLong(0), "");
  assert.equal(page.fmtLong(undefined), "");
});

test("fmtSize: bytes, whole kilobytes, megabytes with a decimal comma", () => {
  const cases = [
    [0, "0 byte"], [1, "1 byte"], [1023, "1023 byte"],
    [1024, "1 kB"], [1535, "1 kB"], [1536, "2 kB"], [1048575, "1024 kB"],
    [1048576, "1,0 MB"], [2.5 * 1048576, "2,5 MB"], [14999999, "14,3 MB"], [1536 * 1048576, "1536,0 MB"],
  ];
  for (const [n, want] of cases) assert.equal(page.fmtSize(n), want, String(n));
});

test("fmtAddr and displayName", () => {
  const cases = [
    [{ name: "", addr: "a@b.se" }, "a@b.se"],
    [{ name: "a@b.se", addr: "a@b.se" }, "a@b.se"],
    [{ name: "Anna Berg", addr: "a@b.se" }, "Anna Berg <a@b.se>"],
    [{ name: "Berg, Anna", addr: "a@b.se" }, '"Berg, Anna" <a@b.se>'],
    [{ name: 'Anna "Nan" Berg;', addr: "a@b.se" }, '"Anna Nan Berg;" <a@b.se>'],
    [{ name: "anna@hem", addr: "a@b.se" }, '"anna@hem" <a@b.se>'],
  ];
  for (const [p, want] of cases) assert.equal(page.fmtAddr(p), want);
  assert.equal(page.displayName("Anna", "a@b.se"), "Anna");
  assert.equal(page.displayName("", "a@b.se"), "a@b.se");
  assert.equal(page.displayName("", ""), "(okänd)");
});

test("errMsg and errKind read core errors, shell texts and anything else", () => {
  const cases = [
    [{ kind: "auth", message: "Lösenordet fungerar inte." }, "Lösenordet fungerar inte.", "auth"],
    ["Sidans brygga till programmet saknas.", "Sidans brygga till programmet saknas.", "other"],
    // The shell's own English texts and the engine's errors never reach the person.
    ["invalid args `count` for command `set_unread_badge`: invalid value: integer `-1`, expected u32",
      "Något gick fel. Försök igen.", "other"],
    ["Command nope not found", "Något gick fel. Försök igen.", "other"],
    [new TypeError("null is not an object (evaluating 'a.b')"), "Något gick fel. Försök igen.", undefined],
    ["", "Något gick fel. Försök igen.", "other"],
    [{ kind: "offline" }, "Något gick fel. Försök igen.", "offline"],
    [{ message: "" }, "Något gick fel. Försök igen.", undefined],
    [null, "Något gick fel. Försök igen.", "other"],
    [undefined, "Något gick fel. Försök igen.", "other"],
    [42, "Något gick fel. Försök igen.", "other"],
  ];
  for (const [e, msg, kind] of cases) {
    assert.equal(page.errMsg(e), msg);
    assert.equal(page.errKind(e), kind);
  }
});

test("text size: a bad stored value reads as normal; a step clamps", () => {
  const reads = [[null, 1], ["0", 0], ["1", 1], ["5", 5], ["6", 1], ["7", 1], ["-1", 1], ["x", 1], ["", 1]];
  for (const [stored, want] of reads) assert.equal(page.fontIndexFrom(stored), want, String(stored));
  const steps = [
    [null, 1, 2], [null, -1, 0], ["0", -1, 0], ["5", 1, 5], ["4", 1, 5], ["x", 1, 2], ["7", -1, 5], ["-3", 1, 0],
  ];
  for (const [stored, step, want] of steps) assert.equal(page.nextFontIndex(stored, step), want, `${stored} ${step}`);
  assert.deepEqual(Array.from(page.get("FONT_STEPS")), [0.85, 1, 1.12, 1.25, 1.38, 1.5]);
});

test("the unread total adds every account's count", () => {
  assert.equal(page.badgeTotal({}), 0);
  assert.equal(page.badgeTotal({ "a@x.se": 3, "b@x.se": 0, "c@x.se": 250 }), 253);
  assert.equal(page.badgeTotal({ "a@x.se": undefined, "b@x.se": 2 }), 2);
});
