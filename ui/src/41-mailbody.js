// The body of a received message, its links and the small action menu of names and links.
// The cleaner below removes what is plainly dangerous; the page's content-security policy is
// what keeps any script from running, so a miss of the cleaner still runs nothing.

const BODY_BASE_CSS =
  ":host { display: block; contain: layout paint; overflow: hidden; }\n" +
  ".wrap { font-size: 1rem; line-height: 1.55; color: #24201c; overflow-wrap: anywhere; word-break: break-word; }\n" +
  // Each paragraph of plain text runs in its own direction: Hebrew or Arabic from the right.
  ".plain { white-space: pre-wrap; font-family: inherit; margin: 0; unicode-bidi: plaintext; text-align: start; }\n" +
  "img { max-width: 100%; height: auto; }\n" +
  "table { max-width: 100%; }\n" +
  "a { color: #1d5d8a; }\n" +
  "blockquote { margin: 0.5em 0; padding-left: 1em; border-left: 3px solid #ddd3c4; color: #6a6158; }\n";

const DROP_TAGS = ["script", "iframe", "frame", "frameset", "object", "embed", "applet", "meta", "link", "base",
  "form", "input", "button", "textarea", "select", "option", "noscript", "template", "portal", "dialog"];

const URL_ATTRS = ["href", "src", "xlink:href", "action", "formaction", "background", "poster", "srcset", "data",
  "lowsrc"];

const URL_RE = /https?:\/\/[^\s<>"')\]]*[^\s<>"')\].,;:!?]/g;

// Invisible characters that a link text may hide between its letters.
const INVISIBLE_RE = /[\u200B-\u200F\u202A-\u202E\u2060-\u2069\uFEFF]/g;
const CLAIMED_RE = /^(?:https?:\/\/)?(?:[\p{L}\p{N}-]+\.)+\p{L}{2,}(?:[/:?#]\S*)?$/iu;

// The value of an attribute as the rules judge it: no case, no white space, no control characters.
function cleanAttrValue(value) {
  return String(value).trim().toLowerCase().replace(/[\s\u0000-\u001F]/g, "");
}

// The first n characters of the cleaned value, without cleaning all of a long value (a picture
// inlined as a data: address is often hundreds of kilobytes).
function cleanPrefix(value, n) {
  const s = String(value);
  let out = "";
  for (let i = 0; i < s.length && out.length < n; i += 256) {
    out += cleanAttrValue(s.slice(i, i + 256));
  }
  return out.slice(0, n);
}

function keepAttr(name, value) {
  const n = String(name).toLowerCase();
  if (n.startsWith("on")) return false;
  if (URL_ATTRS.includes(n)) {
    const v = cleanPrefix(value, 11);
    if (v.startsWith("javascript:") || v.startsWith("vbscript:")) return false;
    if (v.startsWith("data:") && !v.startsWith("data:image/")) return false;
  }
  if (n === "style") {
    const v = cleanAttrValue(value);
    if (v.includes("expression(") || v.includes("javascript:") || v.includes("behavior:")) return false;
  }
  return true;
}

function stripImports(css) {
  return String(css).replace(/@import[^;]*(;|$)/gi, "");
}

const DROP_SELECTOR = DROP_TAGS.join(",");

// A mail whose body is several HTML parts (a text after a picture, a list's footer) comes as one
// text of pieces: it begins with "<!--vrel-parts:NAME-->", and "<!--vrel-part:NAME-->" stands
// between two pieces. The core picks NAME so that no mail holds it. Each piece is read on its own,
// so a tag or comment one part leaves open takes nothing of the next.
const HTML_PIECES_START = "<!--vrel-parts:";
const HTML_PIECE_MARK = "<!--vrel-part:";

function htmlPieces(html) {
  const s = String(html == null ? "" : html);
  if (!s.startsWith(HTML_PIECES_START)) return [s];
  const end = s.indexOf("-->");
  if (end < 0) return [s];
  const name = s.slice(HTML_PIECES_START.length, end);
  return s.slice(end + 3).split(HTML_PIECE_MARK + name + "-->");
}

// The next piece's document after the first one's: its head's content to the head, its body's
// attributes where the first body has none of that name (as a second body tag would give them),
// its body's content after what is there.
function appendMailDocument(doc, more) {
  if (!doc.body) doc.documentElement.appendChild(doc.createElement("body"));
  if (more.head) for (const n of Array.from(more.head.childNodes)) doc.head.appendChild(n);
  if (!more.body) return;
  for (const a of Array.from(more.body.attributes)) {
    if (!doc.body.hasAttribute(a.name)) doc.body.setAttribute(a.name, a.value);
  }
  for (const n of Array.from(more.body.childNodes)) doc.body.appendChild(n);
}

function parseMail(html) {
  const pieces = htmlPieces(html);
  const doc = new DOMParser().parseFromString(pieces[0], "text/html");
  for (let k = 1; k < pieces.length; k++) appendMailDocument(doc, new DOMParser().parseFromString(pieces[k], "text/html"));
  return doc;
}

function cleanAttributes(el) {
  if (!el.hasAttributes()) return;
  for (const a of Array.from(el.attributes)) {
    if (!keepAttr(a.name, a.value)) el.removeAttributeNode(a);
  }
}

// Cleans one node of a parsed mail and everything under it, in place; its style sheets are taken
// out into `styles`. Gives the node back, or null when the node itself is dropped.
function cleanTree(node, styles) {
  if (node.nodeType !== 1) return node;
  if (node.matches(DROP_SELECTOR)) {
    node.remove();
    return null;
  }
  for (const el of Array.from(node.querySelectorAll(DROP_SELECTOR))) el.remove();
  cleanAttributes(node);
  for (const el of node.querySelectorAll("*")) cleanAttributes(el);
  const sheets = node.matches("style") ? [node] : Array.from(node.querySelectorAll("style"));
  for (const st of sheets) {
    styles.push(stripImports(st.textContent || ""));
    st.remove();
  }
  return sheets[0] === node ? null : node;
}

// Cleans mail HTML in a document of its own (never the page's): the kept style texts and the body.
function sanitize(html) {
  const doc = parseMail(html);
  const styles = [];
  cleanTree(doc.documentElement, styles);
  return { styles, body: doc.body };
}

// Mail can stack any number of combining marks on one letter, and the web view lays such a pile
// out in time that grows with its square (100,000 accents on one letter held the page for most of
// a minute). No writing system needs more than a few, so a run ends after 30 marks, the bound of
// Unicode's stream-safe text; the marks past it are left out. What counts as a mark is the core's
// own table (MARK_RANGES, generated with it), so both cut the same runs.
const MAX_MARK_RUN = 30;

// Nothing below U+0300 is a mark.
const MAYBE_MARK_RE = /[^\u0000-\u02ff]/;

// The marks of the basic plane as one bit a code point, built on first use.
let bmpMarkBits = null;
function markBits() {
  if (bmpMarkBits) return bmpMarkBits;
  const bits = new Uint32Array(0x10000 >> 5);
  for (let i = 0; i < MARK_RANGES.length; i += 2) {
    const last = Math.min(MARK_RANGES[i + 1], 0xffff);
    for (let c = MARK_RANGES[i]; c <= last; c++) bits[c >> 5] |= 1 << (c & 31);
  }
  bmpMarkBits = bits;
  return bits;
}

// Whether a code point outside the basic plane is a mark: a search of the ranges.
function isAstralMark(c) {
  let lo = 0;
  let hi = MARK_RANGES.length >> 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (MARK_RANGES[2 * mid + 1] < c) lo = mid + 1;
    else hi = mid;
  }
  return lo < MARK_RANGES.length >> 1 && MARK_RANGES[2 * lo] <= c;
}

// Cuts every run of marks in a text to MAX_MARK_RUN, in one pass. `carry` is the number of marks
// the text before it ended in (a run goes on across the text nodes of a mail); gives the cut
// text and the number of marks this one ends in. A mark is a whole code point, never half of a
// surrogate pair; a lone surrogate is no mark and ends a run.
function cutMarkRuns(text, carry) {
  const s = String(text == null ? "" : text);
  const n = s.length;
  let run = carry > 0 ? carry : 0;
  // Most mail has no character from U+0300 on, and the engine's own search tells so fastest.
  if (!MAYBE_MARK_RE.test(s)) return { text: s, carry: n ? 0 : run };
  const bits = markBits();
  let out = "";
  let keptFrom = 0; // the kept stretch not yet copied starts here
  let dropping = false;
  let cut = false;
  for (let i = 0; i < n; ) {
    const c = s.charCodeAt(i);
    let width = 1;
    let mark = false;
    if (c < 0x300) {
      // no mark
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        width = 2;
        mark = isAstralMark(0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00));
      }
    } else {
      mark = ((bits[c >> 5] >>> (c & 31)) & 1) === 1;
    }
    run = mark ? run + 1 : 0;
    if (run > MAX_MARK_RUN) {
      if (!dropping) {
        out += s.slice(keptFrom, i);
        dropping = true;
        cut = true;
      }
    } else if (dropping) {
      keptFrom = i;
      dropping = false;
    }
    i += width;
  }
  if (!cut) return { text: s, carry: run };
  return { text: dropping ? out : out + s.slice(keptFrom), carry: run };
}

// Cuts the mark runs of the text under a node (the node itself when it is text), in document order;
// `state.run` carries a run from one text node to the next.
function cutMarksIn(node, state) {
  const cutOne = (t) => {
    const r = cutMarkRuns(t.data, state.run);
    if (r.text.length !== t.data.length) t.data = r.text;
    state.run = r.carry;
  };
  if (node.nodeType === 3) {
    cutOne(node);
    return;
  }
  if (node.nodeType !== 1) return;
  cutAttributeMarks(node);
  const walk = node.ownerDocument.createTreeWalker(node, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    if (t.nodeType === 3) cutOne(t);
    else cutAttributeMarks(t);
  }
}

// A picture's alt text is laid out like body text when the picture is missing, and a title shows
// as a tooltip: their runs are cut too, each on its own.
const SHOWN_ATTRIBUTES = ["alt", "title"];
function cutAttributeMarks(el) {
  for (const name of SHOWN_ATTRIBUTES) {
    const value = el.getAttribute(name);
    if (value === null) continue;
    const r = cutMarkRuns(value, 0);
    if (r.text.length !== value.length) el.setAttribute(name, r.text);
  }
}

// Plain text cut into text and web addresses: [{text}, {url}, ...].
function linkifyParts(text) {
  const parts = [];
  const s = String(text == null ? "" : text);
  let last = 0;
  URL_RE.lastIndex = 0;
  for (let m = URL_RE.exec(s); m; m = URL_RE.exec(s)) {
    if (m.index > last) parts.push({ text: s.slice(last, m.index) });
    parts.push({ url: m[0] });
    last = m.index + m[0].length;
  }
  if (last < s.length) parts.push({ text: s.slice(last) });
  return parts;
}

function linkifyInto(el, text) {
  for (const p of linkifyParts(text)) {
    if (p.url) el.appendChild(h("a", { href: p.url }, p.url));
    else el.appendChild(document.createTextNode(p.text));
  }
}

// How much of a long mail is drawn at once: about two screens of text. The rest follows after the
// frame that shows the beginning, so a long mail appears as soon as a short one.
const FIRST_PART_CHARS = 4000;
const FIRST_PART_NODES = 60;
// A mail with more tags than this shows its beginning from a parse of only its first part:
// parsing all of a long mail takes tens of milliseconds before anything could show.
const PREVIEW_TAGS = 1000;

// Where a long mail's first part ends (just before a tag), or -1 when the mail is short enough
// to be parsed whole at once, or its first part would be most of it anyway.
function previewCut(html) {
  let at = -1;
  for (let n = 0; n < PREVIEW_TAGS; n++) {
    at = html.indexOf("<", at + 1);
    if (at < 0) return -1;
  }
  return at * 2 < html.length ? at : -1;
}

// Draws the body into `host`; the promise settles once all of it is in.
function renderMailBody(host, v) {
  const root = host.attachShadow({ mode: "open" });
  root.appendChild(h("style", null, BODY_BASE_CSS));
  root.addEventListener("click", onBodyClick);
  root.addEventListener("auxclick", onBodyClick);
  root.addEventListener("contextmenu", onBodyContextMenu);
  if (!(v && typeof v.html === "string")) {
    const wrap = h("div", { class: "wrap" });
    const plain = h("div", { class: "plain" });
    linkifyInto(plain, v && typeof v.text === "string" ? v.text : "");
    wrap.appendChild(plain);
    root.appendChild(wrap);
    return Promise.resolve();
  }
  host.classList.add("html-mail");
  const cut = previewCut(v.html);
  if (cut < 0) {
    const shown = showMailDocument(root, parseMail(v.html));
    if (!shown) return Promise.resolve();
    return new Promise((resolve) => afterFirstPaint(() => {
      moveCleaned(shown.body, root, shown.wrap, Infinity, Infinity, shown.marks);
      resolve();
    }));
  }
  // The beginning from its own parse; then the whole mail, parsed whole, takes its place in one go
  // (the beginning is the same, so nothing moves on the screen).
  showMailDocument(root, parseMail(v.html.slice(0, cut)));
  return new Promise((resolve) => afterFirstPaint(() => {
    const doc = parseMail(v.html);
    while (root.childNodes.length > 1) root.lastChild.remove();
    const shown = showMailDocument(root, doc);
    if (shown) moveCleaned(shown.body, root, shown.wrap, Infinity, Infinity, shown.marks);
    resolve();
  }));
}

// Puts a parsed mail's style sheets, body attributes and first part into the shadow root; gives
// back the parsed body holding the rest and the wrap it goes into, or null when nothing is left
// (a frameset document has no body at all: nothing of it is shown).
function showMailDocument(root, doc) {
  const wrap = h("div", { class: "wrap" });
  wrap.style.fontSize = "18px";
  const styles = [];
  if (doc.head) cleanTree(doc.head, styles);
  const body = doc.body && doc.body.localName === "body" ? doc.body : null;
  if (body) {
    cleanAttributes(body);
    for (const name of ["style", "bgcolor", "text"]) {
      if (body.hasAttribute(name)) wrap.setAttribute(name, body.getAttribute(name));
    }
  }
  for (const css of styles) root.appendChild(h("style", null, css));
  root.appendChild(wrap);
  if (!body) return null;
  const marks = { run: 0 };
  moveCleaned(body, root, wrap, FIRST_PART_CHARS, FIRST_PART_NODES, marks);
  return body.firstChild ? { body, wrap, marks } : null;
}

// The rest of a long mail goes in whole once the frame that shows its beginning has been painted:
// in slices it would take many frames, each laying out the mail again.
function afterFirstPaint(fn) {
  requestAnimationFrame(() => setTimeout(fn, 0));
}

// Moves nodes of the parsed body into the page, each cleaned just before, until about `chars`
// characters or `nodes` nodes have gone (at least one). The parsed document is inert: nothing in
// it runs or loads while it waits, and the cleaned nodes move over whole, without copying.
// `marks` carries a run of combining marks from one node to the next.
function moveCleaned(body, root, wrap, chars, nodes, marks) {
  let used = 0;
  for (let n = 0; body.firstChild && n < nodes && used < chars; n++) {
    const node = body.firstChild;
    node.remove();
    used += (node.textContent || "").length;
    const styles = [];
    const kept = cleanTree(node, styles);
    for (const css of styles) root.insertBefore(h("style", null, css), wrap);
    if (kept) {
      cutMarksIn(kept, marks);
      wrap.appendChild(kept);
    }
  }
}

function linkOf(ev) {
  const t = ev.target;
  const el = t && t.nodeType === 1 ? t : t && t.parentElement;
  return el && typeof el.closest === "function" ? el.closest("a, area") : null;
}

function hrefOf(a) {
  return String(a.getAttribute("href") || a.getAttribute("xlink:href") || "").trim();
}

function onBodyClick(ev) {
  const a = linkOf(ev);
  if (!a) return;
  ev.preventDefault();
  if (ev.type !== "click") return;
  const href = hrefOf(a);
  const lower = href.toLowerCase();
  if (lower.startsWith("mailto:")) writeTo({ name: "", addr: mailtoAddress(href) });
  else if (lower.startsWith("http://") || lower.startsWith("https://")) openLink(href, a.textContent || "");
}

function onBodyContextMenu(ev) {
  const a = linkOf(ev);
  if (!a) return;
  const href = hrefOf(a);
  const lower = href.toLowerCase();
  if (lower.startsWith("mailto:")) {
    ev.preventDefault();
    showPersonMenu({ name: "", addr: mailtoAddress(href) }, ev.clientX, ev.clientY);
  } else if (lower.startsWith("http://") || lower.startsWith("https://")) {
    ev.preventDefault();
    const text = a.textContent || "";
    showPopMenu(ev.clientX, ev.clientY, href, [
      { icon: "open", label: "Öppna i webbläsaren", action: () => openLink(href, text) },
      { icon: "copy", label: "Kopiera länken", action: () => copyText(href, "Länken är kopierad.") },
    ]);
  }
}

// Links and the link check.

function mailtoAddress(href) {
  let s = String(href).slice(7);
  const q = s.indexOf("?");
  if (q >= 0) s = s.slice(0, q);
  try {
    s = decodeURIComponent(s);
  } catch (e) {
    // an address that is not validly encoded stays as written
  }
  return s.trim();
}

function bareHost(host) {
  let s = String(host).toLowerCase();
  if (s.endsWith(".")) s = s.slice(0, -1);
  return s.replace(/^www\./, "");
}

function linkHost(href) {
  try {
    return bareHost(new URL(String(href).trim()).hostname);
  } catch (e) {
    return "";
  }
}

function claimedHost(text) {
  const t = String(text == null ? "" : text).replace(INVISIBLE_RE, "").trim();
  if (!CLAIMED_RE.test(t)) return "";
  try {
    return bareHost(new URL(/^https?:\/\//i.test(t) ? t : "http://" + t).hostname);
  } catch (e) {
    return "";
  }
}

// A link whose text names one site but leads to another is stopped by the check dialog.
function isOddLink(real, claimed) {
  return !!claimed && !!real && claimed !== real && !real.endsWith("." + claimed);
}

function openLink(href, text) {
  const real = linkHost(href);
  const claimed = claimedHost(text);
  if (isOddLink(real, claimed)) confirmOddLink(href, claimed, real);
  else goToLink(href);
}

async function goToLink(href) {
  const url = String(href).trim();
  const real = linkHost(url);
  toast(real ? "Öppnar " + real + " i webbläsaren…" : "Öppnar länken i webbläsaren…", { ms: 3500 });
  try {
    await call("open_url", { url });
  } catch (e) {
    toast(errMsg(e), { kind: "error" });
  }
}

// Dialogs: one at a time, in #modal.

function closeModal() {
  const m = document.getElementById("modal");
  if (m) m.remove();
  document.removeEventListener("keydown", modalKeys, true);
}

function modalKeys(ev) {
  if (ev.key === "Escape") {
    ev.preventDefault();
    ev.stopPropagation();
    closeModal();
  }
}

// A backdrop holding a dialog; a mouse press on the backdrop itself closes it.
function showModal(dialog) {
  closeModal();
  const backdrop = h("div", { id: "modal", class: "modal-backdrop" }, dialog);
  backdrop.addEventListener("mousedown", (ev) => {
    if (ev.target === backdrop) closeModal();
  });
  document.body.appendChild(backdrop);
  document.addEventListener("keydown", modalKeys, true);
  return backdrop;
}

function confirmOddLink(href, claimed, real) {
  closePopMenu();
  closeModal();
  const no = btn("Öppna inte", null, () => closeModal(), "primary");
  const dialog = h("div", { class: "modal", role: "alertdialog", "aria-modal": "true", "aria-label": "Kontrollera länken" },
    h("h2", null, "Kontrollera länken först"),
    h("p", null, "I vrelet står det ", h("b", null, claimed), ", men länken leder egentligen till ",
      h("b", { class: "odd-host" }, real), "."),
    h("p", null, "Bedragare gör ofta så för att lura till sig lösenord och kortuppgifter. " +
      "Öppna bara länken om du är helt säker på att vrelet är äkta."),
    h("div", { class: "modal-actions" },
      btn("Öppna ändå", null, () => {
        closeModal();
        goToLink(href);
      }),
      no));
  showModal(dialog);
  no.focus();
}

// People.

function personButton(person, ...content) {
  const p = { name: (person && person.name) || "", addr: (person && person.addr) || "" };
  const b = h("button", { type: "button", class: "person", title: isolateText(p.addr) }, content);
  b.addEventListener("click", () => {
    const r = b.getBoundingClientRect();
    showPersonMenu(p, r.left, r.bottom + 4);
  });
  b.addEventListener("contextmenu", (ev) => {
    ev.preventDefault();
    showPersonMenu(p, ev.clientX, ev.clientY);
  });
  return b;
}

function showPersonMenu(person, x, y) {
  if (!person || !person.addr) return;
  const who = person.name && person.name !== person.addr ? person.name : person.addr;
  showPopMenu(x, y, person.addr, [
    { icon: "pen", label: ["Skriv ett vrel till ", isolate(who)], action: () => writeTo(person) },
    { icon: "copy", label: "Kopiera adressen", action: () => copyText(person.addr, "Adressen är kopierad.") },
  ]);
}

function writeTo(person) {
  closePopMenu();
  const acc = currentAccount();
  if (!acc || !person || !person.addr) return;
  const body = typeof withSignature === "function" ? withSignature(acc, "") : signatureOnly(acc);
  openCompose({ account: acc.id, to: fmtAddr(person), body }, "Nytt vrel");
}

// A new message's body when the compose view's own helper is not there: the signature below
// an empty line.
function signatureOnly(acc) {
  const sig = String((acc && acc.signature) || "").trim();
  return sig ? "\n\n" + sig : "";
}

function copyByTextArea(text) {
  const ta = h("textarea", { class: "copy-helper", readonly: true, "aria-hidden": "true",
    style: "position: fixed; left: -9999px; top: 0; opacity: 0" });
  ta.value = text;
  document.body.appendChild(ta);
  let ok = false;
  try {
    ta.select();
    ok = document.execCommand("copy");
  } catch (e) {
    ok = false;
  }
  ta.remove();
  return ok;
}

async function copyText(text, done) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch (e) {
    ok = copyByTextArea(text);
  }
  if (ok) toast(done + " Högerklicka där du vill ha den och välj Klistra in.", { ms: 6000 });
  else toast("Det gick inte att kopiera. Försök igen.", { kind: "error" });
}

// The action menu.

function popMenuPosition(x, y, w, hgt, winW, winH) {
  const left = Math.max(8, Math.min(x, winW - w - 8));
  const top = y + hgt + 8 > winH ? Math.max(8, y - hgt) : y;
  return { left, top };
}

function showPopMenu(x, y, title, entries) {
  closePopMenu();
  const menu = h("div", { id: "pop-menu", class: "pop-menu", role: "menu" },
    h("div", { class: "pop-title" }, isolateCut(title)),
    entries.map((e) => h("button", { type: "button", class: "pop-item", role: "menuitem", onclick: () => {
      closePopMenu();
      e.action();
    } }, iconEl(e.icon), h("span", null, e.label))));
  menu.style.left = "0px";
  menu.style.top = "0px";
  document.body.appendChild(menu);
  const r = menu.getBoundingClientRect();
  const pos = popMenuPosition(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
  menu.style.left = pos.left + "px";
  menu.style.top = pos.top + "px";
  document.addEventListener("keydown", popMenuKeys, true);
  document.addEventListener("mousedown", popMenuOutside, true);
  document.addEventListener("scroll", popMenuOutside, true);
  window.addEventListener("resize", closePopMenu);
  window.addEventListener("blur", closePopMenu);
  const first = menu.querySelector(".pop-item");
  if (first) first.focus();
}

function popMenuOutside(ev) {
  const menu = document.getElementById("pop-menu");
  const path = typeof ev.composedPath === "function" ? ev.composedPath() : [ev.target];
  if (menu && !path.includes(menu)) closePopMenu();
}

function closePopMenu() {
  const menu = document.getElementById("pop-menu");
  if (menu) menu.remove();
  document.removeEventListener("keydown", popMenuKeys, true);
  document.removeEventListener("mousedown", popMenuOutside, true);
  document.removeEventListener("scroll", popMenuOutside, true);
  window.removeEventListener("resize", closePopMenu);
  window.removeEventListener("blur", closePopMenu);
}

function popMenuKeys(ev) {
  const menu = document.getElementById("pop-menu");
  if (!menu) return;
  const items = Array.from(menu.querySelectorAll(".pop-item"));
  const at = items.indexOf(document.activeElement);
  if (ev.key === "Escape") {
    closePopMenu();
  } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
    if (items.length) {
      const step = ev.key === "ArrowDown" ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
      items[next].focus();
    }
  } else {
    if (ev.key === "Tab") closePopMenu();
    return;
  }
  ev.preventDefault();
  ev.stopImmediatePropagation();
}
