// The attachment chips of the compose view: the forwarded attachments first, then the files.
//
// A forward of a mail with tens of thousands of attachments brings as many chips; drawn at once
// they held the window for many seconds and took the page's process near its memory limit. So
// they are drawn as the reading view draws its cards: the first ATT_FIRST with the view, the
// rest when asked for ("Visa alla N bilagor"), in boxes that hold their chips only near the view.
// Removing a chip takes only that chip away; the others stay as they are.

// The stylesheet's gap between chips, in pixels.
const CHIP_GAP = 8;

// Draws the chips of c into host; changed() follows every removal.
function drawAttachmentChips(host, c, changed) {
  // Only the compose view's own boxes can be watched now; a redraw starts them anew.
  stopAttachmentBoxes();
  // The forwarded attachments as drawn: the boxes count in it, and a removal leaves it whole.
  const fwd = c.forward_atts;
  const gone = new Set();
  const { first, boxes } = attachmentBoxes(fwd.length);
  let more = null;
  const remove = (chip, drop) => {
    drop();
    chip.remove();
    if (more) more.querySelector("span").textContent = showAllAttachmentsLabel(c.forward_atts.length + c.attachments.length);
    changed();
  };
  const fwdChip = (f) => attachmentChip(f, (chip) => remove(chip, () => {
    gone.add(f);
    c.forward_atts = c.forward_atts.filter((x) => x !== f);
  }));
  const fileChip = (f) => attachmentChip(f, (chip) => remove(chip, () => {
    c.attachments = c.attachments.filter((x) => x !== f);
  }));

  const firstChips = fwd.slice(0, first).map(fwdChip);
  const fileChips = c.attachments.map(fileChip);
  if (!boxes.length) {
    host.replaceChildren(...firstChips, ...fileChips);
    return;
  }

  const list = {
    host,
    before: null,
    boxClass: "chip-step",
    gap: CHIP_GAP,
    item: (i) => (gone.has(fwd[i]) ? null : fwdChip(fwd[i])),
    isCurrent: () => host.isConnected && S.compose === c,
  };
  const showRest = (focusFirst) => {
    attsShownInFull.add(c);
    // The boxes take the button's place: after the first chips, before the files.
    list.before = row.nextSibling;
    row.remove();
    more = null;
    // Made once the first chips have their size, so never-drawn boxes get a likely one.
    requestAnimationFrame(() => {
      if (!list.isCurrent()) return;
      const drawn = firstChips.filter((el) => el.isConnected).map((el) => el.getBoundingClientRect());
      layOutBoxes(list, boxes, sampleOf(drawn), focusFirst);
    });
  };
  more = btn(showAllAttachmentsLabel(fwd.length + c.attachments.length), null,
    () => showRest(document.activeElement === more), "att-more");
  const row = h("div", { class: "chip-more" }, more);
  host.replaceChildren(...firstChips, row, ...fileChips);
  if (attsShownInFull.has(c)) showRest(false);
}

// One chip: the clip, the name (the full name as its title), the size and "×"; onRemove(chip).
function attachmentChip(f, onRemove) {
  const chip = h("span", { class: "chip" }, iconEl("clip"),
    h("span", { class: "chip-name", title: isolateText(f.name) }, isolateCut(f.name)),
    h("span", { class: "chip-size" }, fmtSize(f.size)),
    h("button", { type: "button", title: "Ta bort bilagan", "aria-label": "Ta bort bilagan", onclick: () => onRemove(chip) }, "×"));
  return chip;
}
