// The folder sidebar, the message list and search.

let searchTimer = null;
// A failed load_more holds the scroll position off: the redraw after the failure puts the
// position back near the bottom, and trying again from that alone would loop while the server
// fails. Only a scroll the user makes, the button, or a reload that changes the list tries again.
let moreHeld = null; // { key, rows } of the list whose load_more failed
let listInputAt = -Infinity; // time of the user's last input that scrolls the list
// Which list the rows on the screen belong to: a redraw of the same list keeps its scroll
// position, another list (a folder, an account, a new or ended search) starts at the top.
let drawnList = null;
const LIST_INPUT_MS = 800;
const swedish = new Intl.Collator("sv");

function sortFolders(list) {
  return list.slice().sort((a, b) => swedish.compare(a.label, b.label));
}

function renderSidebar() {
  const compose = $("#btn-compose");
  if (!compose.classList.contains("busy")) compose.replaceChildren(iconEl("pen"), h("span", null, "Skriv nytt vrel"));
  compose.disabled = !currentAccount();

  const accounts = $("#accounts");
  accounts.replaceChildren();
  const warn = (id) => S.authProblems.has(id)
    ? h("span", { class: "acc-warn", title: "Inloggningen fungerar inte" }, "!")
    : null;
  if (S.accounts.length > 1) {
    for (const a of S.accounts) {
      const n = S.counts[a.id] || 0;
      accounts.appendChild(h("button", {
        type: "button",
        class: "account" + (a.id === S.account ? " active" : ""),
        onclick: () => selectAccount(a.id),
      },
      h("span", { class: "dot", style: "background:" + cssColor(a.color) }),
      h("span", { class: "acc-text" }, h("span", { class: "acc-name" }, isolateCut(a.name)),
        h("span", { class: "acc-mail" }, isolateCut(a.email))),
      warn(a.id),
      n ? h("span", { class: "badge" }, n) : null));
    }
  } else if (S.accounts.length === 1) {
    const a = S.accounts[0];
    accounts.appendChild(h("div", { class: "account-label" }, isolateCut(a.email), warn(a.id)));
  }

  const folders = $("#folders");
  folders.replaceChildren();
  if (currentAccount()) {
    const entry = (key, label, iconName, counted) => {
      const n = counted ? S.folderCounts[key] || 0 : 0;
      return h("button", {
        type: "button",
        class: "folder" + (key === S.folder && S.mode !== "settings" ? " active" : ""),
        title: isolateText(label),
        "data-folder": key,
        onclick: () => selectFolder(key, false),
      }, iconEl(iconName), h("span", { class: "label" }, isolateCut(label)), n ? h("span", { class: "badge" }, n) : null);
    };
    for (const f of FOLDERS) folders.appendChild(entry(f.key, f.label, f.icon, f.key === "inbox"));
    if (S.userFolders.length) {
      folders.appendChild(h("div", { class: "folders-heading" }, "Mina mappar"));
      for (const f of S.userFolders) folders.appendChild(entry(f.key, f.label, "folder", true));
    }
  }
  renderOutbox();
}

// An account colour goes into a style attribute: only plain colour forms pass.
function cssColor(c) {
  return typeof c === "string" && /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]{3,20})$/.test(c) ? c : "#2f6f5e";
}

async function loadFolders() {
  const account = S.account;
  if (!account) {
    S.userFolders = [];
    return;
  }
  try {
    const list = await call("list_folders", { account });
    if (S.account !== account) return;
    S.userFolders = sortFolders(Array.isArray(list) ? list : []);
  } catch (e) {
    if (S.account === account) S.userFolders = [];
  }
}

async function refreshCounts() {
  try {
    S.counts = (await call("unread_counts")) || {};
    if (S.account) S.folderCounts = (await call("folder_unread", { account: S.account })) || {};
  } catch (e) {
    // Counts stay as they were.
  }
  renderSidebar();
  updateBadge();
}

async function selectAccount(id) {
  if (id === S.account && S.mode !== "settings") return;
  await leaveCompose();
  S.account = id;
  storageSet(ACCOUNT_KEY, id);
  S.folderCounts = {};
  await loadFolders();
  await selectFolder("inbox", true);
  refreshCounts();
}

function clearSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  S.searchQ = "";
  S.searchResults = null;
  S.searchingServer = false;
  $("#search").value = "";
}

async function selectFolder(key, force) {
  if (!force && key === S.folder && S.mode !== "settings" && S.searchResults === null) {
    syncNow($("#btn-refresh"));
    return;
  }
  await leaveCompose();
  S.folder = key;
  clearSearch();
  S.selectedUid = null;
  S.view = null;
  S.mode = "empty";
  S.messages = [];
  S.listLoading = true;
  S.lastSync = null;
  renderSidebar();
  renderList();
  renderMain();
  if (!S.account) return;
  call("set_active", { account: S.account, folder: key }).catch(() => {});
  await reloadList();
  S.listLoading = false;
  renderList();
  syncNow();
}

function listStatusText() {
  if (S.syncing) return "Hämtar nya vrel…";
  if (S.searchingServer) return "Söker även bland äldre vrel…";
  if (S.searchResults !== null) return [S.searchResults.length + " träffar för ”", isolate(S.searchQ), "”"];
  if (S.lastSync) return "Uppdaterat kl. " + hhmm(S.lastSync);
  return "";
}

function renderListHeader() {
  const has = !!currentAccount();
  $("#folder-title").replaceChildren(has ? isolate(folderLabel(S.folder)) : "Vrel");
  const refresh = $("#btn-refresh");
  const isBusy = refresh.classList.contains("busy");
  if (!isBusy) {
    refresh.replaceChildren(iconEl("refresh"), h("span", null, "Hämta nya"));
    refresh.disabled = !has;
  }
  refresh.hidden = !has;
  $(".search-box").hidden = !has;
  renderBanners();
  $("#list-status").replaceChildren(...[].concat(listStatusText()));
  $("#search-clear").hidden = S.searchQ === "";
}

function shownList() {
  return S.searchResults !== null ? S.searchResults : S.messages;
}

// The identity of the shown list: the open folder, and the search text while hits are shown.
function shownListId() {
  return listKey() + (S.searchResults !== null ? "\n" + S.searchQ : "");
}

function renderList() {
  renderListHeader();
  const list = $("#list");
  const id = shownListId();
  const top = id === drawnList ? list.scrollTop : 0;
  drawnList = id;
  // A redraw (new mail, a changed flag) must not take the keyboard's place in the list away.
  const focused = document.activeElement;
  const focusedUid = focused && focused.classList.contains("msg-row") && list.contains(focused)
    ? focused.dataset.uid : null;
  list.replaceChildren();
  listWin = null;
  if (!currentAccount()) {
    list.appendChild(h("div", { class: "list-empty" }, "Inget e-postkonto är tillagt ännu."));
    return;
  }
  const rows = shownList();
  const searching = S.searchResults !== null;
  if (!rows.length) {
    if (S.listLoading || (S.syncing && !searching)) {
      list.appendChild(h("div", { class: "list-loading" }, h("span", { class: "spinner big" }), "Hämtar dina vrel…"));
    } else if (searching) {
      list.appendChild(h("div", { class: "list-empty" },
        S.searchingServer ? "Söker…" : ["Inga vrel hittades för ”", isolate(S.searchQ), "”."]));
    } else {
      list.appendChild(h("div", { class: "list-empty" }, iconEl("mail"), "Här finns inga vrel."));
    }
    list.scrollTop = top;
    return;
  }
  drawListRows(list, rows, top);
  if (!searching) {
    if (S.loadingMore) {
      list.appendChild(h("div", { class: "list-more" }, h("span", { class: "spinner" }), "Hämtar äldre vrel…"));
    } else if (!S.noMore.has(listKey()) && S.messages.length >= 50) {
      list.appendChild(h("div", { class: "list-more" }, btn("Visa äldre vrel", null, () => loadMore())));
    }
  }
  list.scrollTop = top;
  moveListWindow();
  if (focusedUid !== null) {
    const again = list.querySelector(`.msg-row[data-uid="${CSS.escape(focusedUid)}"]`);
    if (again) again.focus({ preventScroll: true });
  }
}

function rowWho(m, folder) {
  if (folder === "sent" || folder === "drafts") {
    const to = m.to_name || m.to_addr;
    return ["Till: ", to ? isolateCut(to) : "(ingen mottagare)"];
  }
  const from = m.from_name || m.from_addr;
  return from ? isolateCut(from) : "(okänd)";
}

function rowFor(m) {
  const replied = m.answered && m.seen;
  const mark = replied
    ? h("span", { class: "dot replied", title: "Du har svarat på det här vrelet" }, iconEl("reply"))
    : h("span", { class: "dot" });
  const cls = "msg-row" + (m.seen ? "" : " unread") +
    (m.uid === S.selectedUid && S.mode !== "compose" ? " selected" : "");
  return h("button", { type: "button", class: cls, role: "listitem", "data-uid": m.uid, onclick: () => openMessage(m) },
    mark,
    h("span", { class: "who" }, rowWho(m, S.folder)),
    h("span", { class: "date" }, fmtShort(m.date)),
    h("span", { class: "subj" }, m.subject ? isolateCut(m.subject) : "(inget ämne)"),
    m.has_att ? h("span", { class: "att", title: "Har bilagor" }, iconEl("clip")) : h("span", { class: "att" }));
}

async function reloadList() {
  if (!S.account) return;
  const key = listKey();
  try {
    const rows = await call("list_messages", { account: S.account, folder: S.folder });
    if (listKey() !== key) return;
    S.messages = Array.isArray(rows) ? rows : [];
    if (moreHeld && moreHeld.key === key && moreHeld.rows !== listShape(S.messages)) moreHeld = null;
    showAnsweredIfNew();
  } catch (e) {
    if (listKey() !== key) return;
    toast(errMsg(e), { kind: "error", ms: 5000 });
  }
  renderList();
}

async function syncNow(button) {
  if (!S.account) return;
  const key = listKey();
  const account = S.account;
  const folder = S.folder;
  S.syncing = true;
  renderList();
  const run = async () => {
    try {
      await call("refresh", { account, folder });
      if (listKey() === key) S.lastSync = new Date();
    } catch (e) {
      const kind = errKind(e);
      if (kind !== "auth" && !(kind === "offline" && !button)) toast(errMsg(e), { kind: "error", ms: 8000 });
    }
  };
  if (button) await busy(button, "Hämtar…", run);
  else await run();
  if (listKey() === key) {
    S.syncing = false;
    await reloadList();
  }
  refreshCounts();
}

// The rows' count and both ends: what a reload that brings other rows changes.
function listShape(rows) {
  return rows.length ? rows.length + ":" + rows[0].uid + ":" + rows[rows.length - 1].uid : "0";
}

async function loadMore() {
  if (S.loadingMore || S.searchResults !== null || S.noMore.has(listKey())) return;
  const key = listKey();
  moreHeld = null;
  S.loadingMore = true;
  renderList();
  let failed = false;
  try {
    const n = await call("load_more", { account: S.account, folder: S.folder });
    if (n === 0) S.noMore.add(key);
  } catch (e) {
    failed = true;
    toast(errMsg(e), { kind: "error" });
  }
  S.loadingMore = false;
  // Held before the reload, whose redraw puts the scroll position back.
  if (failed) moreHeld = { key, rows: listShape(S.messages) };
  if (listKey() === key) await reloadList();
}

// Wheel, keys and the scroll bar: the scroll events that follow come from the user.
const LIST_SCROLL_KEYS = new Set(["PageDown", "PageUp", "End", "Home", "ArrowDown", "ArrowUp", " "]);
function noteListInput(ev) {
  // With Shift, GTK's key is ISO_Left_Tab, which the web view may report as "Unidentified".
  if (ev.type === "keydown" && (ev.key === "Tab" || ev.code === "Tab")) drawNextRowForTab(ev.target, ev.shiftKey);
  if (ev.type === "keydown" && !LIST_SCROLL_KEYS.has(ev.key)) return;
  if (ev.type === "pointerdown" && ev.target !== ev.currentTarget) return;
  listInputAt = performance.now();
}

function onListScroll() {
  moveListWindow();
  const list = $("#list");
  if (!(list.scrollTop + list.clientHeight > list.scrollHeight - 300 && S.messages.length >= 50)) return;
  if (moreHeld && moreHeld.key === listKey()) {
    if (performance.now() - listInputAt > LIST_INPUT_MS) return;
    listInputAt = -Infinity; // one try for each scroll of the user's
  }
  loadMore();
}

function onSearchInput() {
  const q = $("#search").value.trim();
  clearTimeout(searchTimer);
  searchTimer = null;
  S.searchQ = q;
  if (!q) {
    S.searchResults = null;
    S.searchingServer = false;
    renderList();
    return;
  }
  searchTimer = setTimeout(() => {
    searchTimer = null;
    runSearch(q);
  }, 250);
}

async function runSearch(q) {
  const key = listKey();
  const args = { account: S.account, folder: S.folder, q };
  const current = () => S.searchQ === q && listKey() === key;
  try {
    const local = await call("search_local", args);
    if (!current()) return;
    S.searchResults = Array.isArray(local) ? local : [];
    S.searchingServer = true;
    renderList();
    const found = await call("search_server", args);
    if (!current()) return;
    S.searchResults = Array.isArray(found) ? found : [];
  } catch (e) {
    if (!current()) return;
    if (errKind(e) !== "offline") toast(errMsg(e), { kind: "error" });
  }
  if (current()) {
    S.searchingServer = false;
    renderList();
  }
}
