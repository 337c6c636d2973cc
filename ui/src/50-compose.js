// The compose view and the outbox panel. For now: the view with its recipient fields and
// editor, the local copy, leaving with a draft, and the outbox panel; sending with undo,
// replies and forwards go here.

let autosaveTimer = null;
let composeFields = [];

function markDirty() {
  if (!S.compose) return;
  S.compose.dirty = true;
  clearTimeout(autosaveTimer);
  autosaveTimer = setTimeout(() => {
    autosaveTimer = null;
    if (S.compose && S.mode === "compose") storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  }, 800);
}

function commitRecipientInputs() {
  for (const f of composeFields) f.commit();
}

function startNew() {
  const acc = currentAccount();
  if (!acc) return;
  openCompose({ account: acc.id }, "Nytt vrel", "to");
}

function openCompose(c, title, focus) {
  const listOf = (l, text) => (Array.isArray(l) ? l : parseRecipients(text || ""));
  S.compose = {
    account: c.account || S.account,
    toList: listOf(c.toList, c.to),
    ccList: listOf(c.ccList, c.cc),
    subject: c.subject || "",
    body: c.body || "",
    body_html: c.body_html ? c.body_html : null,
    attachments: c.attachments || [],
    forward_atts: c.forward_atts || [],
    reply_to: c.reply_to || null,
    forward_of: c.forward_of || null,
    draft_uid: c.draft_uid === undefined ? null : c.draft_uid,
    title: title || "Nytt vrel",
    showCc: (c.ccList && c.ccList.length > 0) || !!c.showCc || !!c.cc,
    dirty: !!c.dirty,
  };
  S.composeFocus = focus || (S.compose.toList.length ? "body" : "to");
  S.mode = "compose";
  renderList();
  renderMain();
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
  const acc = S.accounts.find((a) => a.id === c.account);
  main.appendChild(h("div", { class: "compose" },
    h("h1", null, c.title),
    S.accounts.length > 1 && acc ? h("div", { class: "from-line" }, "Från: " + acc.name + " <" + acc.email + ">") : null,
    to.el,
    cc ? cc.el : null,
    h("div", { class: "field" }, h("label", null, "Ämne"), subject),
    h("div", { class: "field" },
      h("div", { class: "msg-label-row" }, h("span", { class: "label" }, "Meddelande"), ed.toolbar),
      ed.editor),
    h("div", { class: "compose-actions" },
      btn("Skicka", "send", (ev) => sendCompose(ev.currentTarget), "primary"),
      h("button", { type: "button", class: "btn", title: "Stäng och spara det du skrivit bland Utkast",
        onclick: async () => { await leaveCompose(); renderList(); renderMain(); } }, h("span", null, "Avbryt")))));
  requestAnimationFrame(() => {
    if (S.composeFocus === "body") ed.focusStart();
    else if (S.composeFocus === "cc" && cc) cc.input.focus();
    else to.input.focus();
  });
}

// The Compose record the core reads.
function composeRecord(c) {
  return {
    account: c.account,
    to: joinRecipients(c.toList),
    cc: joinRecipients(c.ccList),
    subject: c.subject,
    body: c.body,
    body_html: c.body_html,
    attachments: (c.attachments || []).map((f) => f.path),
    reply_to: c.reply_to,
    forward_of: c.forward_of,
    forward_attachments: (c.forward_atts || []).map((f) => f.index),
    draft_uid: c.draft_uid,
  };
}

function composeHasContent(c) {
  return !!(c && c.dirty && (c.toList.length || c.ccList.length || String(c.subject).trim() ||
    String(c.body).trim() || (c.attachments && c.attachments.length)));
}

async function sendCompose(button) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return;
  await busy(button, "Skickar…", async () => {
    try {
      await call("send_email", { compose: composeRecord(c) });
      storageRemove(COMPOSE_KEY);
      clearTimeout(autosaveTimer);
      S.compose = null;
      S.mode = S.view ? "read" : "empty";
      renderList();
      renderMain();
    } catch (e) {
      toast(errMsg(e), { kind: "error", ms: 9000 });
    }
  });
}

async function leaveCompose() {
  if (!S.compose) return;
  commitRecipientInputs();
  composeFields = [];
  const c = S.compose;
  S.compose = null;
  clearTimeout(autosaveTimer);
  autosaveTimer = null;
  if (S.mode === "compose") S.mode = S.view ? "read" : "empty";
  if (!composeHasContent(c)) {
    storageRemove(COMPOSE_KEY);
    return;
  }
  storageSet(COMPOSE_KEY, JSON.stringify(c));
  const note = toast("Sparar vrelet bland Utkast…", { ms: 0, spinner: true });
  try {
    await call("save_draft", { compose: composeRecord(c) });
    storageRemove(COMPOSE_KEY);
    note.update("Vrelet sparades bland Utkast. Du hittar det där när du vill skriva vidare.", { kind: "success", ms: 6000 });
  } catch (e) {
    note.update("Vrelet kunde inte sparas på servern just nu. Det finns kvar på datorn och öppnas nästa gång du startar programmet.",
      { kind: "error", ms: 9000 });
  }
}

// The outbox panel.

async function refreshOutbox() {
  try {
    const rows = await call("outbox_list");
    S.outbox = Array.isArray(rows) ? rows : [];
  } catch (e) {
    S.outbox = [];
  }
  renderOutbox();
}

function renderOutbox() {
  const box = $("#outbox");
  if (!box) return;
  const now = Date.now() / 1000;
  const items = [];
  for (const o of S.outbox) {
    if (o.status === "queued" && o.send_after > now) continue;
    const subj = o.subject ? "”" + o.subject + "”" : "ett vrel";
    if (o.status === "error") {
      const retry = btn("Försök igen", null, () => busy(retry, "Försöker…", () => call("retry_send", { id: o.id }).catch(() => {})), "small");
      items.push(h("div", { class: "outbox-item error" }, h("div", null, h("b", null, "Kunde inte skickas: "), subj),
        h("div", null, o.error || ""), h("div", { class: "row" }, retry, btn("Ändra", null, () => editQueued(o.id), "small"))));
    } else if (o.status === "password") {
      items.push(h("div", { class: "outbox-item error" }, h("div", null, h("b", null, "Väntar på nytt lösenord: "), subj),
        h("div", null, "Skickas automatiskt när lösenordet har bytts."),
        h("div", { class: "row" }, btn("Ändra", null, () => editQueued(o.id), "small"))));
    } else if (o.status === "waiting") {
      items.push(h("div", { class: "outbox-item" }, h("div", null, h("b", null, "Väntar på internet: "), subj),
        h("div", null, "Skickas automatiskt när anslutningen fungerar.")));
    } else {
      items.push(h("div", { class: "outbox-item" }, h("div", { class: "row" }, h("span", { class: "spinner" }),
        "Skickar " + subj + "…")));
    }
  }
  box.replaceChildren(...items);
}

async function editQueued(id) {
  let rec = null;
  try {
    rec = await call("cancel_send", { id });
  } catch (e) {
    rec = null;
  }
  if (!rec) {
    toast("Vrelet håller redan på att skickas.", { ms: 4000 });
    return;
  }
  let files = [];
  if (Array.isArray(rec.attachments) && rec.attachments.length) {
    try {
      files = await call("files_info", { paths: rec.attachments });
    } catch (e) {
      files = [];
    }
  }
  await leaveCompose();
  openCompose(Object.assign({}, rec, { attachments: files, forward_atts: [], dirty: true }), "Nytt vrel", "body");
}

function onSent(id) {
  const t = S.sendToasts.get(id);
  if (t) t.close();
  S.sendToasts.delete(id);
  toast("Vrelet har skickats.", { kind: "success", ms: 4000 });
}

function onSendFailed(p) {
  const id = p && p.id;
  const t = S.sendToasts.get(id);
  if (t) t.close();
  S.sendToasts.delete(id);
  if (p && p.kind === "offline") {
    toast("Ingen internetanslutning just nu. Vrelet skickas automatiskt när internet fungerar igen.", { ms: 9000 });
  } else {
    toast("Vrelet kunde inte skickas. " + ((p && p.message) || ""), { kind: "error", ms: 12000 });
  }
}
