// Vrel's page: one plain script, joined from the files of ui/src in name order.
// This file: the page state, constants, the element builder and the icons.
"use strict";

const FOLDERS = [
  { key: "inbox", label: "Inkorg", icon: "inbox" },
  { key: "drafts", label: "Utkast", icon: "draft" },
  { key: "sent", label: "Skickat", icon: "send" },
  { key: "trash", label: "Papperskorg", icon: "trash" },
  { key: "spam", label: "Skräppost", icon: "spam" },
];
const FONT_STEPS = [0.85, 1, 1.12, 1.25, 1.38, 1.5];
const FONT_KEY = "vrel.font";
const ACCOUNT_KEY = "vrel.account";
const COMPOSE_KEY = "vrel.compose";
const UPDATE_KEY = "vrel.updating";
const MONTHS = ["jan", "feb", "mars", "apr", "maj", "juni", "juli", "aug", "sep", "okt", "nov", "dec"];

// The one record of interface state; every region is redrawn from it.
const S = {
  accounts: [],
  account: null,
  folder: "inbox",
  messages: [],
  searchQ: "",
  searchResults: null,
  searchingServer: false,
  selectedUid: null,
  view: null,
  mode: "empty",
  info: "",
  compose: null,
  online: true,
  outbox: [],
  counts: {},
  userFolders: [],
  folderCounts: {},
  listLoading: false,
  syncing: false,
  lastSync: null,
  loadingMore: false,
  noMore: new Set(),
  sendToasts: new Map(),
  authProblems: new Set(),
  settingsFocus: null,
};

let lastBadge = -1;
let lastFocusSync = 0;

// Line drawings on a 24 x 24 grid, stroked in the current text colour.
const ICONS = {
  plus: '<path d="M12 5v14M5 12h14"/>',
  key: '<circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3 20 3M16.5 6.5l3 3M14 9l2 2"/>',
  inbox: '<path d="M3 13h5l1.5 3h5l1.5-3h5"/><path d="M3 13l3-8h12l3 8v6H3z"/>',
  draft: '<path d="M4 20l1-4L16 5l3 3L8 19z"/><path d="M14 7l3 3"/>',
  pen: '<path d="M4 20l1-4L16 5l3 3L8 19z"/>',
  send: '<path d="M21 3L3 10.5l7 2.5 2.5 7z"/><path d="M21 3L10 13"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/><path d="M10 11v6M14 11v6"/>',
  spam: '<circle cx="12" cy="12" r="9"/><path d="M5.6 5.6l12.8 12.8"/>',
  reply: '<path d="M9 7l-5 5 5 5"/><path d="M4 12h10a6 6 0 0 1 6 6v1"/>',
  replyAll: '<path d="M12 7l-5 5 5 5"/><path d="M7 7l-5 5 5 5"/><path d="M7 12h7a6 6 0 0 1 6 6v1"/>',
  forward: '<path d="M15 7l5 5-5 5"/><path d="M20 12H10a6 6 0 0 0-6 6v1"/>',
  print: '<path d="M7 9V3h10v6"/><rect x="3" y="9" width="18" height="8" rx="2"/><path d="M7 14h10v7H7z"/>',
  back: '<path d="M15 5l-7 7 7 7"/>',
  restore: '<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/>',
  refresh: '<path d="M21 12a9 9 0 1 1-3-6.7"/><path d="M21 4v5h-5"/>',
  clip: '<path d="M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.5 3.5 0 0 1 5 5L10 17.5a2 2 0 0 1-3-3L14.5 7"/>',
  file: '<path d="M6 3h8l5 5v13H6z"/><path d="M14 3v5h5"/>',
  open: '<path d="M14 4h6v6"/><path d="M20 4l-9 9"/><path d="M18 14v6H4V6h6"/>',
  save: '<path d="M12 3v12"/><path d="M7 10l5 5 5-5"/><path d="M4 20h16"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 7l9 6 9-6"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7"/>',
  folder: '<path d="M3 6h6l2 2h10v11H3z"/>',
  move: '<path d="M3 6h6l2 2h10v11H3z"/><path d="M9 13.5h7M13 10.5l3 3-3 3"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V4H4v12h4"/>',
};

function icon(name) {
  return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" ' +
    'stroke-linejoin="round" aria-hidden="true">' + (Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : "") +
    "</svg>";
}

const iconCache = new Map();

function iconEl(name) {
  // Only the page's own drawings go through the markup parser, once each; rows get copies.
  let svg = iconCache.get(name);
  if (!svg) {
    const t = document.createElement("template");
    t.innerHTML = icon(name);
    svg = t.content.firstChild;
    iconCache.set(name, svg);
  }
  return svg.cloneNode(true);
}

function appendKids(el, kids) {
  for (const k of kids) {
    if (k === null || k === undefined || k === false) continue;
    if (Array.isArray(k)) appendKids(el, k);
    else if (typeof k === "object" && typeof k.nodeType === "number") el.appendChild(k);
    else el.appendChild(document.createTextNode(String(k)));
  }
}

// The element builder: text from mail or the core always becomes a text node, never markup.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const key of Object.keys(attrs)) {
      const v = attrs[key];
      if (v === null || v === undefined || v === false) continue;
      if (key === "class") el.className = v;
      else if (key === "svg") el.innerHTML = v; // the page's own icon markup only
      else if (key.startsWith("on")) el.addEventListener(key.slice(2), v);
      else if (key === "value") el.value = v;
      else el.setAttribute(key, v === true ? "" : v);
    }
  }
  appendKids(el, children);
  return el;
}

// Text from outside (a sender's name, a subject, a file or folder name) in a direction of its
// own: a control character in it, such as a right-to-left override, turns only the text itself
// around, never the address, date or words beside it. The text stays as received.
function isolate(text) {
  return h("bdi", { dir: "auto" }, text);
}

// An isolated text that is cut with "…" when its box is too narrow: the cut follows the text's
// own direction, so a right-to-left subject shows its beginning, with the "…" on its left,
// where an ellipsis of the box around it would have kept its end (the stylesheet's `cut`).
function isolateCut(text) {
  return h("bdi", { dir: "auto", class: "cut" }, text);
}

// The same for plain text without an element of its own (a title, a label): first-strong
// isolate and pop directional isolate around it. An isolate the text opens and leaves open would
// take the closing pop for its own, and a pop of its own without an opening would close ours
// early; so the first are closed at its end and the second left out (alone, the text shows the
// same without them).
function isolateText(text) {
  let open = 0;
  let out = "";
  for (const ch of String(text == null ? "" : text)) {
    if (ch === "\u2066" || ch === "\u2067" || ch === "\u2068") open++;
    else if (ch === "\u2069") {
      if (open === 0) continue;
      open--;
    }
    out += ch;
  }
  return "\u2068" + out + "\u2069".repeat(open) + "\u2069";
}

function $(sel, root) {
  return (root || document).querySelector(sel);
}

function btn(label, iconName, onclick, extra) {
  return h("button", { type: "button", class: "btn" + (extra ? " " + extra : ""), onclick },
    iconName ? iconEl(iconName) : null, h("span", null, label));
}
