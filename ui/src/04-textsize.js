// The text size: six steps, kept in local storage.

// applyFont's reading: anything but a whole number from 0 to 5 is the normal size.
function fontIndexFrom(stored) {
  const n = parseInt(stored === null || stored === undefined ? "1" : stored, 10);
  return Number.isInteger(n) && n >= 0 && n < FONT_STEPS.length ? n : 1;
}

// changeFont's step: a stored number out of range is clamped, not reset.
function nextFontIndex(stored, step) {
  let n = parseInt(stored === null || stored === undefined ? "1" : stored, 10);
  if (Number.isNaN(n)) n = 1;
  return Math.min(FONT_STEPS.length - 1, Math.max(0, n + step));
}

function storageGet(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // Storage full or refused: the page goes on without it.
  }
}

function storageRemove(key) {
  try {
    localStorage.removeItem(key);
  } catch (e) {
    // nothing to do
  }
}

function applyFont() {
  const i = fontIndexFrom(storageGet(FONT_KEY));
  const z = FONT_STEPS[i];
  const root = document.documentElement;
  root.style.fontSize = 18 * z + "px";
  root.style.setProperty("--zoom", String(z));
  $("#font-down").disabled = i === 0;
  $("#font-up").disabled = i === FONT_STEPS.length - 1;
}

function changeFont(step) {
  storageSet(FONT_KEY, String(nextFontIndex(storageGet(FONT_KEY), step)));
  applyFont();
  moveListWindow();
}
