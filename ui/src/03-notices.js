// Busy buttons and notices (toasts).

async function busy(button, label, fn) {
  if (!button) return fn();
  if (button.classList.contains("busy")) return undefined;
  const saved = Array.from(button.childNodes);
  button.classList.add("busy");
  button.disabled = true;
  button.replaceChildren(h("span", { class: "spinner" }), h("span", null, label));
  try {
    return await fn();
  } finally {
    if (button.isConnected) {
      button.classList.remove("busy");
      button.disabled = false;
      button.replaceChildren(...saved);
    }
  }
}

function toast(text, opts) {
  const o = Object.assign({ kind: "info", undo: null, ms: 5000, progress: false, spinner: false }, opts || {});
  const area = $("#toasts");
  while (area.children.length >= 3) area.firstElementChild.remove();

  let timer = null;
  const handle = { el: null, closed: false };
  const textEl = h("span", { class: "toast-text" }, text);
  const undoBtn = o.undo
    ? h("button", { type: "button", class: "btn undo", onclick: () => {
        clearTimeout(timer);
        busy(undoBtn, "Ångrar…", o.undo).finally(() => handle.close());
      } }, "Ångra")
    : null;
  const closeBtn = h("button", { type: "button", class: "toast-close", title: "Stäng", "aria-label": "Stäng",
    onclick: () => handle.close() }, "×");
  const bar = o.progress && o.ms !== 0
    ? h("div", { class: "progress", style: "animation: shrink " + o.ms + "ms linear forwards" })
    : null;
  const el = h("div", { class: "toast " + o.kind, role: "status" },
    o.spinner ? h("span", { class: "spinner" }) : null, textEl, undoBtn, closeBtn, bar);
  handle.el = el;

  handle.close = () => {
    if (handle.closed) return;
    handle.closed = true;
    clearTimeout(timer);
    el.remove();
  };
  handle.update = (newText, uo) => {
    const u = uo || {};
    textEl.textContent = newText;
    el.className = "toast " + (u.kind || "info");
    for (const old of el.querySelectorAll(".undo, .progress, .spinner")) old.remove();
    if (u.spinner) el.insertBefore(h("span", { class: "spinner" }), el.firstChild);
    clearTimeout(timer);
    timer = null;
    if (u.ms !== 0) timer = setTimeout(handle.close, u.ms || 5000);
  };

  area.appendChild(el);
  if (o.ms !== 0) timer = setTimeout(handle.close, o.ms);
  return handle;
}

// Where the notices stand. The compose view keeps its actions ("Skicka", "Avbryt") at the
// pane's bottom edge, just where the notices are; a click meant for "Skicka" would land on a
// notice. While that row lies in the notices' band they rise above it; everywhere else they
// stay 26 px above the window's edge.
const TOAST_BOTTOM = 26;
const TOAST_CLEARANCE = 12; // also covers the 12 px the entering notice slides up

// Where the notices stand, for notices `band` ({left, right, height}, as they stand by default)
// and the action row's box `row` (or null) in a window `winH` high: {bottom}, the distance in
// px from the window's lower edge to theirs, and, only when they must stand beside the row,
// {right}, the x of their right edge.
function toastPlace(row, band, winH) {
  const plain = { bottom: TOAST_BOTTOM, right: null };
  if (!row || !(band.height > 0)) return plain;
  const bandTop = winH - TOAST_BOTTOM - band.height;
  const meets = row.left < band.right && row.right > band.left &&
    row.top < winH - TOAST_BOTTOM + TOAST_CLEARANCE && row.bottom > bandTop - TOAST_CLEARANCE;
  if (!meets) return plain;
  const above = winH - row.top + TOAST_CLEARANCE;
  if (above + band.height <= winH) return { bottom: above, right: null };
  // No room above the row (it scrolls along and stands high): under it, if they fit there.
  const under = winH - row.bottom - TOAST_CLEARANCE - band.height;
  if (under >= 0) return { bottom: under, right: null };
  // A row as high as the window (large text in a small window): on its left, where the list is.
  const right = row.left - TOAST_CLEARANCE;
  if (right - (band.right - band.left) >= 0) return { bottom: TOAST_BOTTOM, right };
  return plain;
}

let toastPlaceWatch = null;
let toastPlaceRow = null; // [row, its view] being watched

function placeToasts() {
  const area = $("#toasts");
  const main = $("#main-pane");
  if (!area || !main) return;
  if (!toastPlaceWatch) {
    toastPlaceWatch = new ResizeObserver(() => placeToasts());
    toastPlaceWatch.observe(area);
    toastPlaceWatch.observe(main);
    main.addEventListener("scroll", () => placeToasts(), { passive: true });
  }
  const row = S.mode === "compose" ? main.querySelector(".compose-actions") : null;
  if (row !== (toastPlaceRow && toastPlaceRow[0])) {
    // The row itself (a busy label) and the view around it (a growing editor moves the row).
    if (toastPlaceRow) for (const e of toastPlaceRow) toastPlaceWatch.unobserve(e);
    toastPlaceRow = row ? [row, row.parentElement] : null;
    if (row) for (const e of toastPlaceRow) toastPlaceWatch.observe(e);
  }
  let place = { bottom: TOAST_BOTTOM, right: null };
  if (row && row.isConnected) {
    // Measured where the stylesheet puts them, so that a place once taken is decided anew.
    area.style.bottom = "";
    area.style.left = "";
    const r = area.getBoundingClientRect();
    place = toastPlace(row.getBoundingClientRect(), { left: r.left, right: r.right, height: r.height },
      window.innerHeight);
  }
  const bottom = place.bottom === TOAST_BOTTOM ? "" : place.bottom + "px";
  // The area is centred on its `left` (translated back by half its width).
  const left = place.right === null ? "" : place.right - area.offsetWidth / 2 + "px";
  if (area.style.bottom !== bottom) area.style.bottom = bottom;
  if (area.style.left !== left) area.style.left = left;
}
