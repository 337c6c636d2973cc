// The attachments of the open message: their section, the cards, and the drawing of long lists.
//
// A mail can carry tens of thousands of attachments, and a card costs the page's process tens of
// kilobytes: drawn at once, they held the window for seconds and took it past its memory limit.
// So the first ATT_FIRST cards come with the message and the rest only when asked for ("Visa alla
// N bilagor"): they are then laid out in boxes of ATT_BOX cards, and only the boxes in and near
// the view hold their cards. A box out of reach keeps the height it had (or, never drawn, the
// height its cards are expected to take), so the scroll bar and every card's place are those of
// the whole list, and the page holds a few hundred cards whatever the count. A forward of such a
// mail draws its chips in the compose view the same way (52-attachment-chips.js).

const ATT_FIRST = 100;
const ATT_BOX = 50;
// The gap between cards (the stylesheet's att-grid gap), in pixels.
const ATT_GAP = 14;

// The messages (and the messages being written) whose attachments the user asked to see in full:
// a redraw of the same one (back from a reply, a Cc field added) shows them all again without asking anew.
const attsShownInFull = new WeakSet();
// The boxes of the shown list are watched for coming near the view; one watcher at a time.
let attBoxWatch = null;
// The boxes that hold their items now.
const filledBoxes = new WeakSet();

// The cards drawn with the message, then the [start, end) of each box.
function attachmentBoxes(total) {
  const first = total <= ATT_FIRST ? total : ATT_FIRST;
  const boxes = [];
  for (let start = first; start < total; start += ATT_BOX) boxes.push([start, Math.min(total, start + ATT_BOX)]);
  return { first, boxes };
}

function showAllAttachmentsLabel(total) {
  return "Visa alla " + total + " bilagor";
}

// The expected height of a box of n items never drawn, from `drawn` items that took `height`
// with `gap` pixels between them.
function expectedBoxHeight(n, drawn, height, gap = ATT_GAP) {
  const stride = drawn > 0 ? (height + gap) / drawn : 0;
  return Math.max(0, Math.round(n * stride - gap));
}

// What `rects` (the boxes of items drawn, in order) took: their count and the height from the
// top of the first to the foot of the last.
function sampleOf(rects) {
  if (!rects.length) return { count: 0, height: 0 };
  let top = Infinity;
  let bottom = -Infinity;
  for (const r of rects) {
    top = Math.min(top, r.top);
    bottom = Math.max(bottom, r.bottom);
  }
  return { count: rects.length, height: bottom - top };
}

// How far to scroll after a box above the top of the view changed from `before` to `after`
// pixels, so that what the user looks at stays in place.
function keepInPlace(boxTop, viewTop, before, after) {
  return boxTop < viewTop ? after - before : 0;
}

function attachmentsSection(v, atts) {
  const { first, boxes } = attachmentBoxes(atts.length);
  const grid = h("div", { class: "att-grid" });
  for (let i = 0; i < first; i++) grid.appendChild(attachmentCard(v, atts[i]));
  const section = h("section", { class: "attachments" },
    h("h2", null, atts.length === 1 ? "Bilaga" : "Bilagor (" + atts.length + ")"), grid);
  if (!boxes.length) return section;

  const list = {
    host: grid,
    before: null,
    boxClass: "att-step",
    gap: ATT_GAP,
    item: (i) => attachmentCard(v, atts[i]),
    isCurrent: () => grid.isConnected && S.view === v,
  };
  // focusFirst: the keyboard was on the button, which goes; it goes on at the first card brought.
  const showRest = (focusFirst) => {
    attsShownInFull.add(v);
    more.remove();
    // The boxes are made once the first cards have their size, so never-drawn ones get a likely one.
    requestAnimationFrame(() => {
      if (!list.isCurrent()) return;
      layOutBoxes(list, boxes, { count: first, height: grid.getBoundingClientRect().height }, focusFirst);
    });
  };
  const more = btn(showAllAttachmentsLabel(atts.length), null, () => showRest(document.activeElement === more), "att-more");
  section.appendChild(more);
  if (attsShownInFull.has(v)) showRest(false);
  return section;
}

// A long list drawn in steps (the cards of the reading view, the chips of the compose view).
// `list` says where and how: host and before (the boxes go into host, before `before` or at its
// end), boxClass, gap (pixels between items), item(i) (the element of item i, or null for one no
// longer listed) and isCurrent() (the view the list belongs to still shows). The boxes cover
// `ranges` ([start, end) each); `sample` ({count, height}) is what items drawn like them took, so a
// box never drawn gets a likely height. focusFirst: the keyboard goes on at the first item brought.
function layOutBoxes(list, ranges, sample, focusFirst) {
  const els = ranges.map(([start, end]) => {
    const box = h("div", { class: list.boxClass });
    box.dataset.start = start;
    box.dataset.end = end;
    list.host.insertBefore(box, list.before || null);
    return box;
  });
  // Nothing drawn to go by (every first item taken away): boxes are drawn until one shows some.
  for (let k = 0; !sample.count && k < els.length; k++) {
    fillAttachmentBox(list, els[k]);
    sample = { count: els[k].childElementCount, height: els[k].getBoundingClientRect().height };
  }
  for (const box of els) {
    if (!filledBoxes.has(box)) box.style.height = expectedBoxHeight(box.dataset.end - box.dataset.start, sample.count, sample.height, list.gap) + "px";
  }
  watchAttachmentBoxes(list, els);
  if (focusFirst && els.length) {
    fillAttachmentBox(list, els[0]);
    const b = els[0].querySelector("button");
    if (b) b.focus({ preventScroll: true });
  }
  return els;
}

function fillAttachmentBox(list, box) {
  if (filledBoxes.has(box)) return;
  filledBoxes.add(box);
  const pane = $("#main-pane");
  const before = box.getBoundingClientRect();
  const frag = document.createDocumentFragment();
  for (let i = +box.dataset.start; i < +box.dataset.end; i++) {
    const el = list.item(i);
    if (el) frag.appendChild(el);
  }
  box.appendChild(frag);
  box.style.height = "";
  const after = box.getBoundingClientRect().height;
  pane.scrollTop += keepInPlace(before.top, pane.getBoundingClientRect().top, before.height, after);
}

function emptyAttachmentBox(box) {
  if (!filledBoxes.has(box) || box.contains(document.activeElement)) return;
  box.style.height = box.getBoundingClientRect().height + "px";
  box.replaceChildren();
  filledBoxes.delete(box);
}

// The pane is drawn anew: the items left behind are no longer watched (nor kept by the watcher).
function stopAttachmentBoxes() {
  if (attBoxWatch) attBoxWatch.disconnect();
  attBoxWatch = null;
}

// Boxes fill as they come within a screen of the view and empty beyond it.
function watchAttachmentBoxes(list, els) {
  stopAttachmentBoxes();
  const watch = new IntersectionObserver((entries) => {
    if (!list.isCurrent()) {
      if (attBoxWatch === watch) stopAttachmentBoxes();
      return;
    }
    for (const e of entries) {
      if (e.isIntersecting) fillAttachmentBox(list, e.target);
      else emptyAttachmentBox(e.target);
    }
  }, { root: $("#main-pane"), rootMargin: "100% 0px" });
  for (const box of els) watch.observe(box);
  attBoxWatch = watch;
}

function attachmentCard(v, a) {
  if (a.dangerous) {
    return h("div", { class: "att-card att-danger" },
      h("span", { class: "att-icon" }, iconEl("spam")),
      h("div", { class: "att-name" }, h("div", null, isolate(a.name)),
        h("div", { class: "att-warn" },
          "Den här bilagan är ett program eller liknande som kan skada datorn. Vrel öppnar den inte.")));
  }
  const args = { account: v.account, folder: v.folder, uid: v.uid, index: a.index };
  const open = btn("Öppna", "open", () => busy(open, "Öppnar…", async () => {
    try {
      await call("open_attachment", args);
    } catch (e) {
      toast(errMsg(e), { kind: "error" });
    }
  }), "small");
  const save = btn("Spara", "save", () => busy(save, "Sparar…", async () => {
    try {
      const name = await call("save_attachment", args);
      toast(["Sparad i mappen Hämtade filer som ”", isolate(name), "”."], { kind: "success", ms: 7000 });
    } catch (e) {
      toast(errMsg(e), { kind: "error" });
    }
  }), "small");
  if (a.image) {
    return h("div", { class: "att-image" },
      h("img", { src: a.image, alt: a.name }),
      h("div", { class: "row" }, h("span", { class: "att-name" }, isolate(a.name), " · " + fmtSize(a.size)), open, save));
  }
  return h("div", { class: "att-card" },
    h("span", { class: "att-icon" }, iconEl("file")),
    h("div", { class: "att-name" }, h("div", null, isolate(a.name)), h("div", { class: "att-size" }, fmtSize(a.size))),
    open, save);
}
