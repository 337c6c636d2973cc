// The compose view: new messages, replies, forwards and drafts; the local copy, leaving with a
// saved draft, discarding with undo, sending with undo.

let autosaveTimer = null;
let unsavedSince = null; // time of the first change since the last local copy, or null
let composeFields = [];
let fieldIds = 0;

// Prefill

const REPLY_PREFIX_RE = /^\s*(sv|re|svar|aw)\s*:/i;
const FORWARD_PREFIX_RE = /^\s*(vb|vs|fw|fwd)\s*:/i;

function prefixSubject(subject, forward) {
  const s = subject == null ? "" : String(subject);
  if (forward) return FORWARD_PREFIX_RE.test(s) ? s : "Vb: " + s;
  return REPLY_PREFIX_RE.test(s) ? s : "Sv: " + s;
}

// The user writes on the first line, above an empty line and the signature; a quote or a
// forwarded text comes below the signature.
function withSignature(acc, rest) {
  const sig = String((acc && acc.signature) || "").trim();
  const tail = rest == null ? "" : String(rest);
  if (!sig) return tail;
  return "\n\n" + sig + (tail ? tail : "\n");
}

// Mail text comes with CRLF line ends; a lone CR would show as a line of its own in the editor.
function plainLines(text) {
  return String(text || "").replace(/\r\n?/g, "\n");
}

function quoted(v) {
  const text = plainLines(v && v.text).replace(/\s+$/, "");
  const lines = text.split("\n").map((l) => "> " + l);
  return "\n\n\nDen " + fmtLong(v.date) + " skrev " + displayName(v.from_name, v.from_addr) + ":\n" +
    lines.join("\n") + "\n";
}

// Drops empty addresses, the user's own address and repeats; the order stays.
function uniqueAddrs(list, own) {
  const me = String(own === undefined ? myAddress() : own || "").toLowerCase();
  const seen = new Set();
  const out = [];
  for (const p of list || []) {
    const addr = String((p && p.addr) || "").trim();
    const key = addr.toLowerCase();
    if (!addr || key === me || seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

function fromText(v) {
  return v.from_name ? v.from_name + " <" + (v.from_addr || "") + ">" : v.from_addr || "";
}

function forwardBlock(v) {
  return ["", "", "---------- Vidarebefordrat vrel ----------",
    "Från: " + fromText(v),
    "Datum: " + fmtLong(v.date),
    "Ämne: " + (v.subject || ""),
    "Till: " + (v.to || []).map(fmtAddr).join(", "),
    "", ""].join("\n");
}

// The compose record of a reply to the message v from account acc.
function replyCompose(v, all, acc) {
  const own = acc ? acc.email : "";
  const primary = Array.isArray(v.reply_to) && v.reply_to.length
    ? v.reply_to : [{ name: v.from_name || "", addr: v.from_addr || "" }];
  const to = uniqueAddrs(all ? primary.concat(v.to || []) : primary, own);
  let cc = [];
  if (all) {
    const inTo = new Set(to.map((p) => String(p.addr).trim().toLowerCase()));
    cc = uniqueAddrs(v.cc || [], own).filter((p) => !inTo.has(String(p.addr).trim().toLowerCase()));
  }
  return {
    account: acc ? acc.id : S.account,
    to: to.map(fmtAddr).join(", "),
    cc: cc.map(fmtAddr).join(", "),
    subject: prefixSubject(v.subject, false),
    body: withSignature(acc, quoted(v)),
    reply_to: { folder: v.folder, uid: v.uid },
  };
}

function forwardCompose(v, acc) {
  return {
    account: acc ? acc.id : S.account,
    subject: prefixSubject(v.subject, true),
    body: withSignature(acc, forwardBlock(v) + plainLines(v.text)),
    forward_of: { folder: v.folder, uid: v.uid },
    forward_atts: (v.attachments || []).map((a) => ({ index: a.index, name: a.name, size: a.size })),
  };
}

// Ways in

async function startNew() {
  await leaveCompose();
  const acc = currentAccount();
  if (!acc) return;
  openCompose({ account: acc.id, body: withSignature(acc, "") }, "Nytt vrel", "to");
}

async function startReply(all) {
  const v = S.view;
  if (!v) return;
  await leaveCompose();
  openCompose(replyCompose(v, !!all, currentAccount()), all ? "Svara alla" : "Svara", "body");
}

async function startForward() {
  const v = S.view;
  if (!v) return;
  await leaveCompose();
  openCompose(forwardCompose(v, currentAccount()), "Vidarebefordra", "to");
}

// c is a compose-like record: a Compose of the core (to and cc as text) or a ComposeState.
function openCompose(c, title, focus) {
  const listOf = (l, text) => (Array.isArray(l) ? l.map((r) => Object.assign({}, r)) : parseRecipients(text || ""));
  const ccList = listOf(c.ccList, c.cc);
  S.compose = {
    account: c.account || S.account,
    toList: listOf(c.toList, c.to),
    ccList,
    subject: c.subject || "",
    body: c.body || "",
    body_html: c.body_html ? c.body_html : null,
    attachments: Array.isArray(c.attachments) ? c.attachments.slice() : [],
    forward_atts: Array.isArray(c.forward_atts) ? c.forward_atts.slice() : [],
    reply_to: c.reply_to || null,
    forward_of: c.forward_of || null,
    draft_uid: c.draft_uid === undefined ? null : c.draft_uid,
    title: title || "Nytt vrel",
    showCc: ccList.length > 0 || !!c.showCc,
    dirty: !!c.dirty,
  };
  S.composeFocus = focus || (S.compose.toList.length ? "body" : "to");
  S.mode = "compose";
  renderList();
  renderMain();
}

// The view

// A labelled form field: the label, the input and any extra content.
function field(label, input, ...extra) {
  // The label names the input itself, also when it sits in a row with a button.
  const target = input && input.matches && input.matches("input, textarea, select") ? input
    : input && input.querySelector ? input.querySelector("input, textarea, select") : null;
  if (target && !target.id) target.id = "f" + ++fieldIds;
  return h("div", { class: "field" }, h("label", { for: target ? target.id : null }, label), input, ...extra);
}

function showFieldError(el, text, focusEl) {
  if (!el) return;
  el.classList.add("invalid");
  let fe = $(".field-error", el);
  if (!fe) {
    fe = h("div", { class: "field-error", role: "alert" });
    el.appendChild(fe);
  }
  fe.replaceChildren(...[].concat(text));
  const target = focusEl || $("input, textarea, .editor, button", el);
  if (target) target.focus();
  // The actions bar stays at the foot of the pane: the text must not end up behind it.
  if (typeof fe.scrollIntoView === "function") fe.scrollIntoView({ block: "center" });
  el.addEventListener("input", () => clearFieldError(el), { once: true });
}

function clearFieldError(el) {
  el.classList.remove("invalid");
  const fe = $(".field-error", el);
  if (fe) fe.remove();
}

function renderCompose(main) {
  const c = S.compose;
  if (!c) return;
  const to = recipientField(c, "toList", "Till", "Skriv namn eller e-postadress");
  composeFields = [to];
  let cc = null;
  if (c.showCc) {
    cc = recipientField(c, "ccList", "Kopia till", "Skriv namn eller e-postadress");
    composeFields.push(cc);
  } else {
    const addCc = h("button", { type: "button", class: "fmt-btn", onclick: () => {
      commitRecipientInputs();
      readEditorBack();
      c.showCc = true;
      S.composeFocus = "cc";
      renderMain();
    } }, iconEl("plus"), h("span", null, "Lägg till kopia"));
    const label = to.el.firstChild;
    const row = h("div", { class: "msg-label-row" });
    to.el.insertBefore(row, label);
    row.append(label, addCc);
  }
  const ed = messageEditor(c);
  const subject = h("input", { type: "text", value: c.subject, placeholder: "Vad handlar vrelet om?",
    oninput: (ev) => { c.subject = ev.target.value; markDirty(); } });

  const chips = h("div", { class: "chips" });
  const attachBtn = btn("Bifoga bild eller fil", "clip", () => attachFiles(attachBtn, drawChips));
  const attachField = h("div", { class: "field attach-field" }, h("div", { class: "row" }, attachBtn), chips);
  function drawChips() {
    clearFieldError(attachField);
    drawAttachmentChips(chips, c, () => {
      clearFieldError(attachField);
      markDirty();
    });
  }
  drawChips();

  const acc = S.accounts.find((a) => a.id === c.account);
  const sendBtn = btn("Skicka", "send", () => sendCompose(sendBtn), "primary send-btn");
  const discardBtn = btn(c.draft_uid !== null ? "Släng utkastet" : "Släng", "trash", () => discardCompose(discardBtn), "danger");
  main.appendChild(h("div", { class: "compose" },
    h("h1", null, c.title),
    S.accounts.length > 1 && acc ? h("div", { class: "from-line" }, "Från: ", isolate(acc.name), " <", isolate(acc.email), ">") : null,
    to.el,
    cc ? cc.el : null,
    field("Ämne", subject),
    h("div", { class: "field" },
      h("div", { class: "msg-label-row" }, h("span", { class: "label" }, "Meddelande"), ed.toolbar),
      ed.editor),
    attachField,
    h("div", { class: "compose-actions" },
      sendBtn,
      h("button", { type: "button", class: "btn", title: "Stäng och spara det du skrivit bland Utkast",
        onclick: async () => { await leaveCompose(); renderList(); renderMain(); } }, h("span", null, "Avbryt")),
      h("span", { class: "spacer" }),
      discardBtn)));
  requestAnimationFrame(() => {
    // A view drawn over since (by a redraw before this frame) leaves the focus to the new one.
    if (S.compose !== c || !ed.editor.isConnected) return;
    if (S.composeFocus === "body") ed.focusStart();
    else if (S.composeFocus === "body-end") {
      ed.focusEnd();
      // Only where it came back: a later redraw of the view starts at the top as usual.
      S.composeFocus = "body";
    } else if (S.composeFocus === "cc" && cc) cc.input.focus();
    else to.input.focus();
  });
}

async function attachFiles(button, redraw) {
  const c = S.compose;
  await busy(button, "Väljer fil…", async () => {
    let files;
    try {
      files = await call("pick_files");
    } catch (e) {
      toast(errMsg(e), { kind: "error" });
      return;
    }
    if (!Array.isArray(files) || !files.length || S.compose !== c) return;
    for (const f of files) {
      if (f && f.path && !c.attachments.some((x) => x.path === f.path)) c.attachments.push(f);
    }
    markDirty();
    redraw();
  });
}

// Changes and the local copy

// The copy is made once the typing pauses, but typing that goes on without a pause is copied
// too: a crash of the page loses at most about the last second.
const AUTOSAVE_IDLE_MS = 800;
const AUTOSAVE_MAX_WAIT_MS = 1000;

// Milliseconds from now until the local copy is due, for a change at `now` when the first change
// not yet copied was at `firstUnsaved`. Never more than the idle wait, so a clock set back cannot
// put the copy off.
function autosaveDelay(now, firstUnsaved) {
  return Math.max(0, Math.min(AUTOSAVE_IDLE_MS, firstUnsaved + AUTOSAVE_MAX_WAIT_MS - now));
}

function markDirty() {
  if (!S.compose) return;
  S.compose.dirty = true;
  const now = Date.now();
  if (unsavedSince === null) unsavedSince = now;
  clearTimeout(autosaveTimer);
  autosaveTimer = setTimeout(() => {
    autosaveTimer = null;
    unsavedSince = null;
    if (S.compose && S.mode === "compose") storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  }, autosaveDelay(now, unsavedSince));
}

function cancelAutosave() {
  clearTimeout(autosaveTimer);
  autosaveTimer = null;
  unsavedSince = null;
}

function commitRecipientInputs() {
  for (const f of composeFields) f.commit();
}

function composeHasContent(c) {
  return !!(c && c.dirty && (c.toList.length || c.ccList.length || String(c.subject || "").trim() ||
    String(c.body || "").trim() || (c.attachments && c.attachments.length)));
}

// The Compose record the core reads.
function composeToBackend(c) {
  return {
    account: c.account,
    to: joinRecipients(c.toList),
    cc: joinRecipients(c.ccList),
    subject: c.subject,
    body: c.body,
    body_html: c.body_html ? c.body_html : null,
    attachments: (c.attachments || []).map((f) => f.path),
    reply_to: c.reply_to,
    forward_of: c.forward_of,
    forward_attachments: (c.forward_atts || []).map((f) => f.index),
    draft_uid: c.draft_uid,
  };
}

// Closes the view without redrawing it; the caller redraws.
function closeComposeState() {
  readEditorBack();
  cancelAutosave();
  composeFields = [];
  S.compose = null;
  if (S.mode === "compose") S.mode = S.view ? "read" : "empty";
}

async function leaveCompose() {
  if (!S.compose) return;
  commitRecipientInputs();
  const c = S.compose;
  closeComposeState();
  if (!composeHasContent(c)) {
    storageRemove(COMPOSE_KEY);
    return;
  }
  storageSet(COMPOSE_KEY, JSON.stringify(c));
  const note = toast("Sparar vrelet bland Utkast…", { ms: 0, spinner: true });
  try {
    await call("save_draft", { compose: composeToBackend(c) });
    storageRemove(COMPOSE_KEY);
    note.update("Vrelet sparades bland Utkast. Du hittar det där när du vill skriva vidare.", { kind: "success", ms: 6000 });
  } catch (e) {
    note.update("Vrelet kunde inte sparas på servern just nu. Det finns kvar på datorn och öppnas nästa gång du startar programmet.",
      { kind: "error", ms: 9000 });
  }
}

// Opens a message that was taken back (a discard or a send undone) as it was.
async function reopenCompose(state) {
  await leaveCompose();
  openCompose(Object.assign({}, state, { dirty: true }), state.title || "Nytt vrel", "body");
}

async function discardCompose(button) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return;
  await busy(button, "Slänger…", async () => {
    let opId = null;
    if (c.draft_uid !== null) {
      try {
        opId = await call("trash_message", { account: c.account, folder: "drafts", uid: c.draft_uid });
      } catch (e) {
        toast(errMsg(e), { kind: "error" });
        return;
      }
      if (S.account === c.account && S.folder === "drafts") dropRow(c.draft_uid);
    }
    if (S.compose !== c) return;
    cancelAutosave();
    storageRemove(COMPOSE_KEY);
    closeComposeState();
    S.selectedUid = null;
    renderList();
    renderMain();
    const wasDraft = c.draft_uid !== null;
    toast(wasDraft ? "Utkastet flyttades till papperskorgen." : "Vrelet slängdes.", {
      ms: 10000,
      progress: true,
      undo: async () => {
        if (wasDraft) {
          let ok = false;
          try {
            ok = (await call("undo_op", { id: opId })) === true;
          } catch (e) {
            ok = false;
          }
          if (!ok) {
            toast("Det är för sent att ångra. Utkastet finns i papperskorgen.", { ms: 6000 });
            return;
          }
          if (S.account === c.account && S.folder === "drafts") await reloadList();
        }
        await reopenCompose(c);
      },
    });
  });
}

function dropRow(uid) {
  if (typeof removeFromLists === "function") {
    removeFromLists(uid);
    return;
  }
  S.messages = S.messages.filter((m) => m.uid !== uid);
  if (S.searchResults) S.searchResults = S.searchResults.filter((m) => m.uid !== uid);
}

// Sending

// Which field a refused send belongs to: "to" for the recipient texts, "attachments" for the
// attachment texts, null for a notice. "till" only as a whole word: "tillsammans" is not about recipients.
function sendErrorField(e) {
  if (errKind(e) !== "input") return null;
  const text = errMsg(e);
  if (/^(filen|bilagan|bilagorna)\s/i.test(text)) return "attachments";
  const words = text.toLowerCase().split(/[^\p{L}\p{N}]+/u);
  if (words.some((w) => w === "till" || w.includes("adress") || w.includes("mottagare"))) return "to";
  return null;
}

async function sendCompose(button) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return;
  const toField = composeFields[0];
  if (!c.toList.length && !c.ccList.length) {
    if (toField) showFieldError(toField.el, "Skriv vem vrelet ska skickas till.", toField.input);
    return;
  }
  for (const f of composeFields) {
    const bad = c[f.key].find((r) => !r.valid);
    if (bad) {
      showFieldError(f.el, ["Adressen ”", isolate(bad.addr),
        "” ser inte ut som en riktig e-postadress. Klicka på den röda rutan för att rätta den."], f.input);
      return;
    }
  }
  await busy(button, "Skickar…", async () => {
    let id;
    try {
      id = await call("send_email", { compose: composeToBackend(c) });
    } catch (e) {
      const where = sendErrorField(e);
      if (where === "to" && toField && S.compose === c) showFieldError(toField.el, errMsg(e), toField.input);
      else if (where === "attachments" && $(".attach-field")) showFieldError($(".attach-field"), errMsg(e));
      else toast(errMsg(e), { kind: "error", ms: 9000 });
      return;
    }
    storageRemove(COMPOSE_KEY);
    if (S.compose === c) {
      closeComposeState();
      renderList();
      renderMain();
    }
    showSendToast(id, c);
  });
}

function showSendToast(id, state) {
  const note = toast("Vrelet skickas om några sekunder…", {
    ms: 5000,
    progress: true,
    undo: async () => {
      S.sendToasts.delete(id);
      let rec = null;
      try {
        rec = await call("cancel_send", { id });
      } catch (e) {
        if (keptUnreadable(id, e)) return;
        rec = null;
      }
      if (rec) {
        await reopenCompose(state);
        toast("Vrelet skickades inte. Du kan fortsätta skriva.", { ms: 5000 });
      } else {
        toast("Det var för sent att ångra – vrelet hann skickas.", { ms: 6000 });
      }
      refreshOutbox();
    },
  });
  S.sendToasts.set(id, note);
  setTimeout(() => {
    if (!S.sendToasts.has(id)) return;
    const t = S.sendToasts.get(id);
    if (t && !t.closed) t.update("Skickar vrelet…", { ms: 0, spinner: true });
    else S.sendToasts.set(id, toast("Skickar vrelet…", { ms: 0, spinner: true }));
  }, 5000);
}

function onSent(id) {
  const t = S.sendToasts.get(id);
  if (t) t.close();
  S.sendToasts.delete(id);
  toast("Vrelet har skickats.", { kind: "success", ms: 4000 });
}

// The core's own refusal already begins with the notice's first sentence; it is said once, and
// the server's words after it are kept as they came.
function sendFailedText(message) {
  const lead = "Vrelet kunde inte skickas.";
  const m = String(message || "").trim();
  if (m === lead || m.startsWith(lead + " ")) return m;
  return m ? lead + " " + m : lead;
}

function onSendFailed(p) {
  const id = p && p.id;
  const t = S.sendToasts.get(id);
  if (t) t.close();
  S.sendToasts.delete(id);
  if (p && p.kind === "offline") {
    toast("Ingen internetanslutning just nu. Vrelet skickas automatiskt när internet fungerar igen.", { ms: 9000 });
  } else {
    toast(sendFailedText(p && p.message), { kind: "error", ms: 12000 });
  }
}
