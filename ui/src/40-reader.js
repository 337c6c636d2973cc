// The reading view: opening a message or a draft, the header, the body and the actions on the
// open message (reply, forward, print, move and delete with undo); the attachments are
// 42-attachments.js.

let openToken = 0;

async function openMessage(row) {
  await leaveCompose();
  if (S.folder === "drafts") return openDraft(row);
  const token = ++openToken;
  S.selectedUid = row.uid;
  S.view = null;
  S.mode = "loading";
  S.loadingSummary = row;
  if (!row.seen) {
    row.seen = true;
    if (row.folder === "inbox" || isUserFolder(row.folder)) {
      if (S.counts[row.account]) S.counts[row.account]--;
      if (S.folderCounts[row.folder]) S.folderCounts[row.folder]--;
    }
    renderSidebar();
    updateBadge();
  }
  // Asked before the redraw, so the core reads the message while the page draws; the answer
  // cannot arrive before this task ends.
  const answer = call("open_message", { account: row.account, folder: row.folder, uid: row.uid });
  renderList();
  renderMain();
  try {
    const view = await answer;
    if (token !== openToken) return;
    S.view = view;
    S.mode = "read";
  } catch (e) {
    if (token !== openToken) return;
    S.mode = "error";
    S.error = e;
  }
  renderMain();
}

async function openDraft(row) {
  const token = ++openToken;
  S.selectedUid = row.uid;
  S.mode = "loading";
  S.loadingSummary = row;
  renderList();
  renderMain();
  try {
    const c = await call("draft_to_compose", { account: row.account, uid: row.uid });
    if (token !== openToken) return;
    let files = [];
    if (c && Array.isArray(c.attachments) && c.attachments.length) {
      files = await call("files_info", { paths: c.attachments });
      if (token !== openToken) return;
    }
    openCompose(Object.assign({}, c, { attachments: files, forward_atts: [] }), "Utkast");
  } catch (e) {
    if (token !== openToken) return;
    S.mode = "error";
    S.error = e;
    renderMain();
  }
}


function headerBlock(subject, fromName, fromAddr, date, recipients) {
  const who = h("b", null, isolate(displayName(fromName, fromAddr)));
  const meta = h("dl", { class: "meta" },
    h("dt", null, "Från:"),
    h("dd", null, fromAddr
      ? personButton({ name: fromName, addr: fromAddr }, who, fromName ? h("span", { class: "addr" }, isolate(fromAddr)) : null)
      : who));
  if (recipients && recipients.length) {
    const dd = h("dd");
    recipients.forEach((r, i) => {
      if (i) dd.appendChild(document.createTextNode(", "));
      dd.appendChild(personButton(r, isolate(r.name || r.addr)));
    });
    meta.append(h("dt", null, "Till:"), dd);
  }
  if (date) meta.append(h("dt", null, "Datum:"), h("dd", null, fmtLong(date)));
  return [h("h1", null, subject ? isolate(subject) : "(inget ämne)"), meta];
}

function renderLoading(main) {
  const r = S.loadingSummary || {};
  main.appendChild(h("div", { class: "reader" },
    headerBlock(r.subject, r.from_name, r.from_addr, r.date, null),
    h("div", { class: "loading-body" }, h("span", { class: "spinner big" }),
      S.folder === "drafts" ? "Öppnar utkastet…" : "Hämtar vrelet…")));
}

function renderError(main) {
  const row = S.loadingSummary;
  main.appendChild(h("div", { class: "reader" },
    h("div", { class: "error-box" }, errMsg(S.error)),
    row ? btn("Försök igen", "refresh", () => openMessage(row)) : null));
}

// Whether "Svara alla" has anyone to add: an address in To or Cc that is not the account's own.
function hasOtherRecipients(v) {
  const me = myAddress();
  return [].concat(v.to || [], v.cc || []).some((r) => r && r.addr && String(r.addr).toLowerCase() !== me);
}

function readerToolbar(v) {
  const f = S.folder;
  const bar = h("div", { class: "toolbar" });
  const add = (label, iconName, fn, extra) => {
    const b = btn(label, iconName, () => fn(b), extra);
    bar.appendChild(b);
    return b;
  };
  if (f === "trash") add("Flytta tillbaka till Inkorgen", "restore", (b) => moveToInbox(b, "Vrelet ligger nu i Inkorgen igen."), "primary");
  if (f === "spam") add("Inte skräppost – flytta till Inkorgen", "inbox", (b) => moveToInbox(b, "Vrelet flyttades till Inkorgen."), "primary");
  if (f !== "trash" && f !== "spam" && f !== "sent") {
    add("Svara", "reply", () => reply(false), "primary");
    if (hasOtherRecipients(v)) add("Svara alla", "replyAll", () => reply(true));
  }
  if (f !== "trash" && f !== "spam") add("Vidarebefordra", "forward", () => forward());
  add("Skriv ut", "print", (b) => printMail(b), "print-btn");
  if (moveDestinations().length) add("Flytta till mapp", "move", () => chooseMoveFolder());
  bar.appendChild(h("span", { class: "spacer" }));
  add(f === "trash" ? "Ta bort för alltid" : "Ta bort", "trash", (b) => deleteCurrent(b), "danger");
  return bar;
}

// Replies and forwards are prefilled by the compose view.
function reply(all) {
  if (typeof startReply === "function") startReply(all);
}

function forward() {
  if (typeof startForward === "function") startForward();
}

// Settles once the open mail's body is all in the page.
let mailBodyDone = Promise.resolve();

function renderReader(main) {
  const v = S.view || {};
  const recipients = [].concat(v.to || [], v.cc || []);
  const host = h("div", { class: "mail-body" });
  mailBodyDone = renderMailBody(host, v);
  const atts = Array.isArray(v.attachments) ? v.attachments : [];
  main.append(readerToolbar(v), h("div", { class: "reader" },
    headerBlock(v.subject, v.from_name, v.from_addr, v.date, recipients),
    v.answered ? answeredNote() : null,
    // The frame keeps whatever the mail does to its host (a fixed position, another size) inside
    // the body's own box: a mail cannot draw over the header, the toolbar or the lists.
    h("div", { class: "mail-frame" }, host),
    atts.length ? attachmentsSection(v, atts) : null));
}

function answeredNote() {
  return h("div", { class: "answered-note" }, iconEl("reply"), h("span", null, "Du har svarat på det här vrelet."));
}

// After a reload of the list: the open message may just have been answered. The note goes in
// without a redraw, so the body keeps its state.
function showAnsweredIfNew() {
  const v = S.view;
  if (S.mode !== "read" || !v || v.answered) return;
  const row = S.messages.find((m) => m.uid === v.uid && m.folder === v.folder && m.account === v.account);
  if (!row || !row.answered) return;
  v.answered = true;
  const meta = $("#main-pane .reader .meta");
  if (meta && !$("#main-pane .answered-note")) meta.after(answeredNote());
}

// Actions on the open message.

function removeFromLists(uid) {
  S.messages = S.messages.filter((m) => m.uid !== uid);
  if (S.searchResults !== null) S.searchResults = S.searchResults.filter((m) => m.uid !== uid);
}

function moveDestinations() {
  if (S.folder === "drafts") return [];
  const out = [];
  if (S.folder !== "inbox") out.push({ key: "inbox", label: "Inkorg", icon: "inbox" });
  for (const f of S.userFolders) {
    if (f.key !== S.folder) out.push({ key: f.key, label: f.label, icon: "folder" });
  }
  return out;
}

// The screen after a deletion or a move: the row leaves the lists, the pane says what happened.
function leaveMessage(v, info) {
  const row = shownList().find((m) => m.uid === v.uid) || null;
  removeFromLists(v.uid);
  S.view = null;
  S.selectedUid = null;
  S.mode = "info";
  S.info = info;
  renderList();
  renderMain();
  return row;
}

// The undo of a queued deletion or move; the message comes back and, if the user is still
// there, opens again.
async function undoQueued(id, where, v, row, backText, lateText) {
  let undone = false;
  try {
    undone = (await call("undo_op", { id })) === true;
  } catch (e) {
    undone = false;
  }
  if (!undone) {
    toast(lateText, { ms: 6000 });
    return;
  }
  await reloadList();
  refreshCounts();
  toast(backText, { kind: "success", ms: 3000 });
  if (row && listKey() === where) {
    const again = S.messages.find((m) => m.uid === v.uid) || row;
    openMessage(again);
  }
}

async function deleteCurrent(button) {
  const v = S.view;
  if (!v) return;
  const forGood = v.folder === "trash";
  await busy(button, "Tar bort…", async () => {
    let id;
    try {
      id = await call("trash_message", { account: v.account, folder: v.folder, uid: v.uid });
    } catch (e) {
      toast(errMsg(e), { kind: "error" });
      return;
    }
    const where = listKey();
    const row = leaveMessage(v, forGood ? "Vrelet togs bort." : "Vrelet flyttades till papperskorgen.");
    refreshCounts();
    toast(forGood ? "Vrelet togs bort för alltid." : "Vrelet flyttades till papperskorgen.", {
      ms: 10000, progress: true,
      undo: () => undoQueued(id, where, v, row, "Vrelet är tillbaka.",
        forGood ? "Det är för sent att ångra. Vrelet är redan borttaget."
          : "Det är för sent att ångra. Vrelet finns i papperskorgen."),
    });
  });
}

async function moveToInbox(button, doneText) {
  const v = S.view;
  if (!v) return;
  await busy(button, "Flyttar…", async () => {
    try {
      await call("move_to_inbox", { account: v.account, folder: v.folder, uid: v.uid });
    } catch (e) {
      toast(errMsg(e), { kind: "error" });
      return;
    }
    leaveMessage(v, doneText);
    toast(doneText, { kind: "success", ms: 4000 });
  });
}

function chooseMoveFolder() {
  const v = S.view;
  if (!v) return;
  closeModal();
  const dests = moveDestinations();
  const dialog = h("div", { class: "modal", role: "dialog", "aria-modal": "true", "aria-label": "Flytta vrelet" },
    h("h2", null, "Flytta vrelet till…"),
    h("div", { class: "modal-sub" }, v.subject ? isolateCut(v.subject) : "(inget ämne)"),
    h("div", { class: "modal-list" }, dests.map((d) => h("button", { type: "button", class: "folder-choice",
      onclick: () => {
        closeModal();
        moveCurrent(d);
      } }, iconEl(d.icon), h("span", null, isolate(d.label))))),
    h("div", { class: "modal-actions" }, btn("Avbryt", null, () => closeModal())));
  showModal(dialog);
  const first = dialog.querySelector(".folder-choice");
  if (first) first.focus();
}

async function moveCurrent(dest) {
  const v = S.view;
  if (!v || !dest) return;
  let id;
  try {
    id = await call("move_message", { account: v.account, folder: v.folder, uid: v.uid, dest: dest.key });
  } catch (e) {
    toast(errMsg(e), { kind: "error" });
    return;
  }
  // The folder's name from the server stands in its own direction inside the sentence.
  const moved = () => ["Vrelet flyttades till ", isolate(dest.label), "."];
  const where = listKey();
  const row = leaveMessage(v, moved());
  refreshCounts();
  toast(moved(), {
    ms: 8000, progress: true,
    undo: () => undoQueued(id, where, v, row, "Vrelet ligger kvar där det låg.",
      ["Det är för sent att ångra. Vrelet finns i ", isolate(dest.label), "."]),
  });
}

async function printMail(button) {
  await busy(button, "Öppnar utskrift…", async () => {
    try {
      await mailBodyDone; // a long mail's end may still be on its way into the page
      await call("print_page");
    } catch (e) {
      toast(errMsg(e), { kind: "error" });
    }
    await new Promise((r) => setTimeout(r, 600));
  });
}
