// Long lists: only the rows in and near the view are in the document.
//
// A folder of ten thousand messages would otherwise keep the web view busy for seconds with
// the style and layout of every row, and hold tens of megabytes for rows nobody sees. Empty
// spacers above and below the drawn rows stand in for the others, so the scroll bar, the scroll
// position and the place of every row are those of the whole list. Rows carry their position
// in the list (aria-posinset of aria-setsize) for screen readers, which see only the drawn ones.

// Rows drawn beyond the view on each side: a small scroll, or Tab from row to row, never reaches
// an edge before the next scroll event has moved the window.
const LIST_OVERSCAN = 8;
// A row's height with its gap, until a drawn row has been measured.
const ROW_STRIDE_GUESS = 74;

let rowStride = ROW_STRIDE_GUESS;
// The drawn part of the shown list: {rows, start, end, before, after}.
let listWin = null;

// The rows [start, end) to draw when the view shows `viewHeight` pixels from `offset` (measured
// from the top of the first row), for rows `stride` pixels apart.
function listWindowRange(offset, viewHeight, stride, count, overscan) {
  if (!(count > 0)) return { start: 0, end: 0 };
  const s = stride > 0 ? stride : ROW_STRIDE_GUESS;
  const top = Math.max(0, offset || 0);
  const first = Math.min(count - 1, Math.floor(top / s));
  const last = Math.min(count, Math.max(first + 1, Math.ceil((top + Math.max(0, viewHeight || 0)) / s)));
  return { start: Math.max(0, first - overscan), end: Math.min(count, last + overscan) };
}

function listRowAt(rows, i) {
  const el = rowFor(rows[i]);
  el.setAttribute("aria-posinset", String(i + 1));
  el.setAttribute("aria-setsize", String(rows.length));
  return el;
}

function listSpacer() {
  return h("div", { class: "list-spacer", "aria-hidden": "true" });
}

function sizeSpacers(w) {
  w.before.style.height = w.start * rowStride + "px";
  w.after.style.height = (w.rows.length - w.end) * rowStride + "px";
}

// Adds the shown rows to the emptied list for the scroll position `top`; the caller puts the
// scroll position back and then calls moveListWindow, which corrects the guesses made here.
function drawListRows(list, rows, top) {
  const { start, end } = listWindowRange(top, list.clientHeight, rowStride, rows.length, LIST_OVERSCAN);
  const w = { rows, start, end, before: listSpacer(), after: listSpacer() };
  const frag = document.createDocumentFragment();
  frag.appendChild(w.before);
  for (let i = start; i < end; i++) frag.appendChild(listRowAt(rows, i));
  frag.appendChild(w.after);
  sizeSpacers(w);
  list.appendChild(frag);
  listWin = w;
}

// The distance between drawn rows, measured; null while fewer than two are drawn.
function measuredStride(w) {
  const first = w.before.nextElementSibling;
  const last = w.after.previousElementSibling;
  if (w.end - w.start < 2 || !first || first === w.after || first === last) return null;
  const d = (last.getBoundingClientRect().top - first.getBoundingClientRect().top) / (w.end - w.start - 1);
  return d > 0 ? d : null;
}

// Brings the drawn rows in line with the scroll position, the list's height and the rows' real
// height (the text size may have changed). Rows that stay drawn are kept, and with them the focus.
function moveListWindow() {
  const w = listWin;
  const list = $("#list");
  if (!w || !w.before.isConnected) return;
  for (let pass = 0; pass < 2; pass++) {
    const stride = measuredStride(w);
    const restride = stride !== null && Math.abs(stride - rowStride) > 0.5;
    if (restride) rowStride = stride;
    const rowsTop = w.before.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    const { start, end } = listWindowRange(list.scrollTop - rowsTop, list.clientHeight, rowStride, w.rows.length, LIST_OVERSCAN);
    if (start === w.start && end === w.end && !restride) return;
    shiftListWindow(w, start, end);
  }
}

// Tab moves the focus before the scroll it causes has moved the window: held down, or on a busy
// machine, it would reach the last drawn row and leave the list. The row it goes to is drawn first.
function drawNextRowForTab(row, backwards) {
  const w = listWin;
  if (!w || !w.before.isConnected || !row.classList || !row.classList.contains("msg-row")) return;
  const i = +row.getAttribute("aria-posinset") - 1;
  if (!(i >= w.start && i < w.end)) return;
  if (!backwards && i + 1 >= w.end && w.end < w.rows.length)
    shiftListWindow(w, w.start, Math.min(w.rows.length, i + 1 + LIST_OVERSCAN));
  else if (backwards && i - 1 < w.start && w.start > 0)
    shiftListWindow(w, Math.max(0, i - 1 - LIST_OVERSCAN), w.end);
}

function shiftListWindow(w, start, end) {
  if (start >= w.end || end <= w.start) {
    while (w.before.nextElementSibling !== w.after) w.before.nextElementSibling.remove();
    const frag = document.createDocumentFragment();
    for (let i = start; i < end; i++) frag.appendChild(listRowAt(w.rows, i));
    w.after.before(frag);
  } else {
    for (let i = w.start; i < start; i++) w.before.nextElementSibling.remove();
    for (let i = end; i < w.end; i++) w.after.previousElementSibling.remove();
    const head = document.createDocumentFragment();
    for (let i = start; i < w.start; i++) head.appendChild(listRowAt(w.rows, i));
    w.before.after(head);
    const tail = document.createDocumentFragment();
    for (let i = Math.max(w.end, start); i < end; i++) tail.appendChild(listRowAt(w.rows, i));
    w.after.before(tail);
  }
  w.start = start;
  w.end = end;
  sizeSpacers(w);
}
