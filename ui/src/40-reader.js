// The reading view. For now: opening a message, its loading and error views and a plain
// reader (header and text); the full reader with its actions and mail body goes here.

let openToken = 0;

// The action menu of names and links; nothing to close until it exists.
function closePopMenu() {}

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
  renderList();
  renderMain();
  try {
    const view = await call("open_message", { account: row.account, folder: row.folder, uid: row.uid });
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
  const meta = h("dl", { class: "meta" },
    h("dt", null, "Från:"),
    h("dd", null, h("b", null, displayName(fromName, fromAddr)),
      fromName && fromAddr ? h("span", { class: "addr" }, fromAddr) : null));
  if (recipients && recipients.length) {
    meta.append(h("dt", null, "Till:"), h("dd", null, recipients.map((r) => r.name || r.addr).join(", ")));
  }
  if (date) meta.append(h("dt", null, "Datum:"), h("dd", null, fmtLong(date)));
  return [h("h1", null, subject || "(inget ämne)"), meta];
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

function renderReader(main) {
  const v = S.view || {};
  const recipients = [].concat(v.to || [], v.cc || []);
  main.appendChild(h("div", { class: "reader" },
    headerBlock(v.subject, v.from_name, v.from_addr, v.date, recipients),
    h("div", { class: "mail-body" }, h("div", { style: "white-space: pre-wrap" }, v.text || ""))));
}

// After a reload of the list: the open message may just have been answered.
function showAnsweredIfNew() {}
