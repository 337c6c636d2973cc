// The message editor: plain text with bold and larger text, its HTML rebuilt on every change.

let selectionSync = null;

function escapeHtml(s) {
  return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

function inlineStyle(n, prop) {
  return n.style && typeof n.style[prop] === "string" ? n.style[prop] : "";
}

function isBigNode(n) {
  if (String(n.nodeName).toLowerCase() === "font") {
    const raw = n.getAttribute ? n.getAttribute("size") : null;
    let size = parseInt(raw === null || raw === undefined ? "3" : raw, 10);
    if (Number.isNaN(size)) size = 3;
    return size >= 5;
  }
  const fs = inlineStyle(n, "fontSize");
  return fs.includes("1.4em") || fs.includes("large");
}

// Whether the node lies in text made larger (as the mail will show it: any larger element
// around it). The web view's own font size says nothing here: at the two largest text sizes it
// reports plain text as size 5 too.
function insideBigText(node, editor) {
  for (let n = node; n && n !== editor; n = n.parentNode) {
    if (n.nodeType === 1 && isBigNode(n)) return true;
  }
  return false;
}

// The node after n in document order, its own children left out; null at the end of root.
function nodeAfter(n, root) {
  for (let c = n; c && c !== root && c.parentNode; c = c.parentNode) {
    const kids = c.parentNode.childNodes;
    const i = Array.prototype.indexOf.call(kids, c);
    if (i + 1 < kids.length) return kids[i + 1];
  }
  return null;
}

// The node whose text the range stands for. A caret: the node it is in (at an element's boundary
// the node that follows). A selection: the first text it holds, since the web view may start it
// at the very end of the text before.
function rangeStartNode(r) {
  const start = r.startContainer;
  const root = r.commonAncestorContainer;
  let n = start;
  if (n && n.nodeType === 1) n = (n.childNodes && n.childNodes[r.startOffset]) || (r.collapsed ? n : nodeAfter(n, root));
  if (r.collapsed || !n) return n || start;
  if (n === start && n.nodeType === 3 && r.startOffset >= String(n.nodeValue || "").length) n = nodeAfter(n, root);
  while (n && !(n.nodeType === 3 && n.nodeValue)) {
    n = n.childNodes && n.childNodes.length ? n.childNodes[0] : nodeAfter(n, root);
  }
  return n || start;
}

function isBoldNode(n) {
  const tag = String(n.nodeName).toLowerCase();
  if (tag === "b" || tag === "strong") return true;
  const fw = inlineStyle(n, "fontWeight");
  return fw.includes("bold") || /[6-9]00/.test(fw);
}

function serializeChildren(node, mode) {
  let out = "";
  for (const child of Array.from(node.childNodes || [])) out += serializeNode(child, mode);
  return out;
}

function serializeNode(n, mode) {
  if (n.nodeType === 3) return escapeHtml(n.nodeValue || "");
  if (n.nodeType !== 1) return "";
  const tag = String(n.nodeName).toLowerCase();
  if (tag === "br") return "<br>";
  const inner = serializeChildren(n, mode);
  if (tag === "div" || tag === "p") return "<div>" + (inner || "<br>") + "</div>";
  if (!inner) return "";
  let out = inner;
  if (isBigNode(n)) {
    out = mode === "edit" ? '<font size="5">' + out + "</font>" : '<span style="font-size:1.4em">' + out + "</span>";
  }
  if (isBoldNode(n)) out = "<b>" + out + "</b>";
  return out;
}

// Keeps only text, line breaks, lines, bold and larger text; every attribute is dropped.
function serializeEditor(el, mode) {
  return serializeChildren(el, mode);
}

function editorHtmlFromSaved(html) {
  const doc = new DOMParser().parseFromString(String(html == null ? "" : html), "text/html");
  return serializeEditor(doc.body, "edit");
}

// Puts cleaned editor HTML into the editor without the page's markup parser.
function setEditorHtml(editor, html) {
  const body = new DOMParser().parseFromString(html, "text/html").body;
  editor.replaceChildren(...Array.from(body.childNodes).map((n) => document.adoptNode(n)));
}

// The HTML a plain-text paste inserts: the text alone on one line, else one paragraph per line
// (an empty one holds a line break), as the editor's own Enter makes them. Inserted in one
// command, so the paste costs time in proportion to its length and is one undo step.
function pastedTextHtml(text) {
  const lines = String(text).replace(/\r\n?/g, "\n").split("\n");
  if (lines.length === 1) return escapeHtml(lines[0]);
  return lines.map((l) => (l ? "<div>" + escapeHtml(l) + "</div>" : "<div><br></div>")).join("");
}

// The compose state's body and body_html are read from the editor when someone reads them
// (sending, saving, the local copy), not on every keystroke: reading back a long message costs
// time in proportion to its length.
let readEditorBack = () => {};

function messageEditor(c) {
  const editor = h("div", {
    class: "editor",
    contenteditable: "true",
    spellcheck: "true",
    lang: "sv",
    role: "textbox",
    "aria-multiline": "true",
    "aria-label": "Meddelande",
  });
  setEditorHtml(editor, c.body_html ? editorHtmlFromSaved(c.body_html)
    : escapeHtml(c.body || "").replace(/\n/g, "<br>"));

  let body = c.body;
  let bodyHtml = c.body_html;
  let due = true;
  const readBack = () => {
    bodyHtml = serializeEditor(editor, "out");
    // The rendered text needs the editor in the document; until then the body stays as given.
    if (!editor.isConnected) return;
    body = editor.innerText.replace(/\u00a0/g, " ");
    due = false;
  };
  const field = (get, set) => ({ get, set, enumerable: true, configurable: true });
  Object.defineProperty(c, "body", field(() => { if (due) readBack(); return body; }, (v) => { body = v; }));
  Object.defineProperty(c, "body_html", field(() => { if (due) readBack(); return bodyHtml; }, (v) => { bodyHtml = v; }));
  readEditorBack = () => { if (due) readBack(); };

  const fmtButton = (glyphClass, glyph, label, title, run) => h("button", {
    type: "button",
    class: "fmt-btn",
    title,
    "aria-pressed": "false",
    onmousedown: (ev) => ev.preventDefault(),
    onclick: () => {
      editor.focus();
      document.execCommand("styleWithCSS", false, false);
      run();
      due = true;
      markDirty();
      updatePressed();
    },
  }, h("span", { class: glyphClass }, glyph), h("span", null, label));

  const boldBtn = fmtButton("fmt-icon", "F", "Fet", "Fet stil – markera text och klicka, eller klicka och skriv",
    () => document.execCommand("bold", false, null));
  // At a caret the web view keeps the size for the text typed next, which the document does not
  // show yet: what the button chose there holds while the caret stays put.
  let caretBig = null; // { node, offset, big }
  function selectionIsBig() {
    const sel = document.getSelection();
    if (!sel || !sel.rangeCount) return false;
    const r = sel.getRangeAt(0);
    if (caretBig && r.collapsed && r.startContainer === caretBig.node && r.startOffset === caretBig.offset) return caretBig.big;
    caretBig = null;
    return insideBigText(rangeStartNode(r), editor);
  }

  const bigBtn = fmtButton("fmt-icon big", "A", "Större text", "Större text – markera text och klicka, eller klicka och skriv",
    () => {
      const big = !selectionIsBig();
      document.execCommand("fontSize", false, big ? "5" : "3");
      const sel = document.getSelection();
      const r = sel && sel.rangeCount ? sel.getRangeAt(0) : null;
      caretBig = r && r.collapsed ? { node: r.startContainer, offset: r.startOffset, big } : null;
    });
  const toolbar = h("div", { class: "fmt-bar", role: "toolbar", "aria-label": "Textformat" }, boldBtn, bigBtn);

  function updatePressed() {
    boldBtn.setAttribute("aria-pressed", document.queryCommandState("bold") ? "true" : "false");
    bigBtn.setAttribute("aria-pressed", selectionIsBig() ? "true" : "false");
  }

  if (selectionSync) document.removeEventListener("selectionchange", selectionSync);
  selectionSync = () => {
    const sel = document.getSelection();
    if (sel && sel.rangeCount && editor.contains(sel.anchorNode)) updatePressed();
  };
  document.addEventListener("selectionchange", selectionSync);

  editor.addEventListener("input", () => {
    due = true;
    markDirty();
  });
  editor.addEventListener("paste", (ev) => {
    ev.preventDefault();
    const text = ev.clipboardData ? ev.clipboardData.getData("text/plain") : "";
    if (text) document.execCommand("insertHTML", false, pastedTextHtml(text));
  });
  editor.addEventListener("keydown", (ev) => {
    const k = String(ev.key || "").toLowerCase();
    if ((ev.ctrlKey || ev.metaKey) && (k === "i" || k === "u")) ev.preventDefault();
  });

  function focusStart() {
    editor.focus();
    const sel = document.getSelection();
    const r = document.createRange();
    r.setStart(editor, 0);
    r.collapse(true);
    sel.removeAllRanges();
    sel.addRange(r);
    editor.scrollTop = 0;
  }

  // A message that comes back is written on where it ended: the caret after its last text.
  function focusEnd() {
    editor.focus();
    const sel = document.getSelection();
    const r = document.createRange();
    r.selectNodeContents(editor);
    r.collapse(false);
    sel.removeAllRanges();
    sel.addRange(r);
    editor.scrollTop = editor.scrollHeight;
  }

  return { editor, toolbar, focusStart, focusEnd };
}
