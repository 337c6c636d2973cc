// The page shell: the reading pane's switch, banners, the unread badge, events, guards, start-up.

function renderMain() {
  if (typeof closePopMenu === "function") closePopMenu();
  stopAttachmentBoxes();
  const main = $("#main-pane");
  main.replaceChildren();
  main.scrollTop = 0;
  switch (S.mode) {
    case "settings":
      renderSettings(main);
      break;
    case "compose":
      renderCompose(main);
      break;
    case "loading":
      renderLoading(main);
      break;
    case "read":
      renderReader(main);
      break;
    case "error":
      renderError(main);
      break;
    case "info":
      main.appendChild(h("div", { class: "empty-main" }, iconEl("check"), h("p", null, S.info)));
      break;
    default:
      main.appendChild(h("div", { class: "empty-main" }, iconEl("mail"),
        h("p", null, S.account ? "Klicka på ett vrel i listan för att läsa det." : "")));
  }
  watchStayingBar(main.querySelector(".toolbar, .compose-actions"));
  placeToasts();
}

// Banners above the list.

let authBannerFor = null;

function renderBanners() {
  $("#offline-banner").hidden = S.online;

  const banner = $("#auth-banner");
  const acc = currentAccount();
  if (!acc || !S.authProblems.has(acc.id) || S.mode === "settings") {
    banner.hidden = true;
    banner.replaceChildren();
    authBannerFor = null;
    return;
  }
  banner.hidden = false;
  if (authBannerFor === acc.id) return; // keeps its buttons' busy state across redraws
  authBannerFor = acc.id;
  const text = acc.app_password
    ? "Lösenordet fungerar inte längre (det händer t.ex. när lösenordet för kontot byts). Vrel som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in ett nytt app-lösenord."
    : "Lösenordet har troligen ändrats. Vrel som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in det nya lösenordet.";
  const id = acc.id;
  const retry = btn("Försök igen", "refresh", () => busy(retry, "Försöker…", async () => {
    try {
      await call("retry_login", { id });
      toast("Inloggningen fungerar igen.", { kind: "success" });
      syncNow();
    } catch (e) {
      toast(errKind(e) === "offline" ? errMsg(e) : "Det gick fortfarande inte att logga in. Lösenordet behöver bytas.",
        { kind: "error", ms: 8000 });
    }
  }), "small");
  banner.replaceChildren(
    h("b", null, "Vrel kan inte logga in på ", isolate(acc.email), "."),
    h("span", null, text),
    h("div", { class: "row" },
      btn("Byt lösenord", "key", () => openSettings(id), "small primary"),
      retry));
}

// The unread total goes to the window title and the launcher badge.

function isMac() {
  return /mac/i.test(String(navigator.platform || ""));
}

function badgeImage(total) {
  const c = document.createElement("canvas");
  c.width = 32;
  c.height = 32;
  const g = c.getContext("2d");
  g.fillStyle = "#c8402a";
  g.beginPath();
  g.arc(16, 16, 16, 0, Math.PI * 2);
  g.fill();
  const label = total > 9 ? "9+" : String(total);
  g.fillStyle = "#fff";
  g.font = "bold " + (label.length === 1 ? 22 : 17) + 'px "Segoe UI", Arial, sans-serif';
  g.textAlign = "center";
  g.textBaseline = "middle";
  g.fillText(label, 16, 17);
  return Array.from(g.getImageData(0, 0, 32, 32).data);
}

function badgeTotal(counts) {
  let total = 0;
  for (const k of Object.keys(counts)) total += Number(counts[k]) || 0;
  return total;
}

function updateBadge() {
  const total = badgeTotal(S.counts);
  if (total === lastBadge) return;
  lastBadge = total;
  let iconRgba = null;
  if (!isMac() && total > 0) {
    try {
      iconRgba = badgeImage(total);
    } catch (e) {
      iconRgba = null;
    }
  }
  call("set_unread_badge", { count: total, iconRgba }).catch(() => {});
}

// Window focus: wake the background loop, at most once every 10 s.

function onWindowFocus() {
  if (!S.account) return;
  const now = Date.now();
  if (now - lastFocusSync < 10000) return;
  lastFocusSync = now;
  call("wake_sync").catch(() => {});
  if (!S.syncing && S.searchResults === null) syncNow();
}

// Guards against the web view's browser behaviour: a reload or navigation would lose work.

const TEXT_INPUT_TYPES = ["text", "search", "email", "password", "url", "tel", "number"];

function isTextField(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === "TEXTAREA") return true;
  if (tag === "INPUT") return TEXT_INPUT_TYPES.includes((el.getAttribute("type") || "text").toLowerCase());
  return false;
}

function hasTextSelection(root) {
  const sel = root && typeof root.getSelection === "function" ? root.getSelection() : null;
  return !!(sel && !sel.isCollapsed && String(sel).trim() !== "");
}

function onContextMenu(ev) {
  const path = typeof ev.composedPath === "function" ? ev.composedPath() : [ev.target];
  const target = path[0];
  if (isTextField(target)) return;
  const root = target && typeof target.getRootNode === "function" ? target.getRootNode() : document;
  if (hasTextSelection(document) || (root !== document && hasTextSelection(root))) return;
  ev.preventDefault();
}

function block(ev) {
  ev.preventDefault();
  ev.stopImmediatePropagation();
}

function onKeyGuard(ev) {
  const key = String(ev.key || "");
  const k = key.toLowerCase();
  const mod = ev.ctrlKey || ev.metaKey;
  if (key === "F5" || key === "F3" || key === "BrowserBack" || key === "BrowserForward" || key === "BrowserRefresh") {
    return block(ev);
  }
  if (ev.altKey && (key === "ArrowLeft" || key === "ArrowRight")) return block(ev);
  if (!mod) return;
  if (k === "r" || k === "g" || k === "s") return block(ev);
  if (k === "f") {
    block(ev);
    const s = $("#search");
    if (s && !s.closest("[hidden]")) {
      s.focus();
      s.select();
    }
    return;
  }
  if (k === "p") {
    block(ev);
    const p = $(".print-btn");
    if (p && !p.disabled && !$(".modal-backdrop") && !$(".modal")) p.click();
  }
}

function onMouseSideButton(ev) {
  if (ev.button === 3 || ev.button === 4) block(ev);
}

function installGuards() {
  window.addEventListener("dragover", (ev) => ev.preventDefault());
  window.addEventListener("drop", (ev) => ev.preventDefault());
  document.addEventListener("contextmenu", onContextMenu);
  window.addEventListener("keydown", onKeyGuard, true);
  for (const t of ["mousedown", "mouseup", "auxclick"]) window.addEventListener(t, onMouseSideButton, true);
}

// Events from the core.

async function onMailChanged(p) {
  if (!p || typeof p !== "object") return;
  if (p.account === S.account && p.folder === S.folder) {
    reloadList();
    if (S.searchQ) runSearch(S.searchQ);
  }
  if (p.folder === "inbox" || isUserFolder(p.folder)) refreshCounts();
}

async function onFoldersChanged(account) {
  if (account !== S.account) return;
  await loadFolders();
  if (isUserFolder(S.folder) && !S.userFolders.some((f) => f.key === S.folder)) {
    toast("Mappen finns inte längre.", { ms: 5000 });
    await selectFolder("inbox", true);
  }
  refreshCounts();
}

function onNet(online) {
  const was = S.online;
  S.online = !!online;
  renderListHeader();
  if (!was && S.online) toast("Internetanslutningen fungerar igen.", { kind: "success", ms: 4000 });
}

function onAuthChanged(ids) {
  S.authProblems = new Set(Array.isArray(ids) ? ids : []);
  renderSidebar();
  renderListHeader();
  if (S.mode === "settings") {
    const active = document.activeElement;
    if (!(active && active.closest && active.closest(".pw-change"))) renderMain();
  }
}

function onOpFailed(text) {
  toast("Det gick inte att flytta vrelet. " + (text == null ? "" : text), { kind: "error", ms: 9000 });
  reloadList();
}

// The server refused to create a standard folder (sent, drafts, trash); the core sends each once.
function onFoldersFailed(text) {
  if (text) toast(String(text), { kind: "error", ms: 9000 });
}

const EVENTS = [
  ["mail-changed", (p) => onMailChanged(p)],
  ["folders-changed", (p) => onFoldersChanged(p)],
  ["net", (p) => onNet(p)],
  ["outbox", () => refreshOutbox()],
  ["auth-changed", (p) => onAuthChanged(p)],
  ["sent", (p) => onSent(p)],
  ["send-failed", (p) => onSendFailed(p)],
  ["op-failed", (p) => onOpFailed(p)],
  ["folders-failed", (p) => onFoldersFailed(p)],
];

// Start-up.

async function init() {
  applyFont();

  $("#font-down").addEventListener("click", () => changeFont(-1));
  $("#font-up").addEventListener("click", () => changeFont(1));
  $("#btn-compose").addEventListener("click", async () => {
    await leaveCompose();
    startNew();
  });
  $("#btn-refresh").addEventListener("click", (ev) => syncNow(ev.currentTarget));
  $("#btn-settings").addEventListener("click", () => openSettings(null));
  $("#search").addEventListener("input", onSearchInput);
  $("#search-clear").addEventListener("click", () => {
    $("#search").value = "";
    onSearchInput();
    $("#search").focus();
  });
  $("#list").addEventListener("scroll", onListScroll);
  for (const t of ["wheel", "keydown", "pointerdown"]) $("#list").addEventListener(t, noteListInput, { passive: true });
  // A taller or shorter list, or rows of another height, show other rows.
  new ResizeObserver(() => moveListWindow()).observe($("#list"));
  installGuards();

  for (const [name, fn] of EVENTS) {
    try {
      await listen(name, (ev) => fn(ev ? ev.payload : undefined));
    } catch (e) {
      // Without the bridge the page still draws what it can.
    }
  }

  setInterval(renderOutbox, 2000);
  announceUpdate();
  checkForUpdate();
  window.addEventListener("focus", onWindowFocus);

  try {
    S.accounts = await call("get_accounts");
    S.online = !!(await call("is_online"));
    S.authProblems = new Set(await call("auth_problems"));
  } catch (e) {
    toast(errMsg(e), { kind: "error" });
  }
  if (!Array.isArray(S.accounts)) S.accounts = [];

  const stored = storageGet(ACCOUNT_KEY);
  const acc = S.accounts.find((a) => a.id === stored) || S.accounts[0] || null;
  S.account = acc ? acc.id : null;

  if (!S.account) {
    S.mode = "settings";
    renderSidebar();
    renderList();
    renderMain();
  } else {
    await loadFolders();
    await selectFolder("inbox", true);
  }

  refreshCounts();
  refreshOutbox();
  const reloaded = wasReloaded(typeof location !== "undefined" ? location.search : "");
  if (!restoreUnsent(reloaded) && reloaded) toast(RELOADED_NOTICE, { ms: 8000 });
}

// The shell loads the page again, marked so, when the page's process has ended without being
// asked to; the page then says so once.
const RELOADED_NOTICE = "Fönstret laddades om. Du kan fortsätta som vanligt.";
const RELOADED_COMPOSE_NOTICE = "Fönstret laddades om. Här är vrelet du höll på att skriva.";

function wasReloaded(search) {
  return String(search || "").replace(/^\?/, "").split("&").includes("omladdad");
}

// A message left half-written by the last run (or by the page before it was reloaded) opens
// again. True when it did.
function restoreUnsent(reloaded) {
  const text = storageGet(COMPOSE_KEY);
  if (!text || !S.account) return false;
  let c;
  try {
    c = JSON.parse(text);
  } catch (e) {
    storageRemove(COMPOSE_KEY);
    return false;
  }
  if (!c || typeof c !== "object" || !S.accounts.some((a) => a.id === c.account)) {
    storageRemove(COMPOSE_KEY);
    return false;
  }
  // The caret at the end of the text, so that writing goes on where it stopped.
  openCompose(Object.assign({}, c, { dirty: true }), c.title || "Nytt vrel", "body-end");
  toast(reloaded ? RELOADED_COMPOSE_NOTICE : "Här är vrelet du höll på att skriva förra gången.", { ms: reloaded ? 8000 : 6000 });
  return true;
}
