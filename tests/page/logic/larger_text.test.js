"use strict";
// "Större text" decides by the text the button made larger, not by the size the web view
// computes (which at the largest text sizes reports plain text as size 5).
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

// Just enough of a DOM node: nodeType, nodeName, parentNode, childNodes, getAttribute, style.
function el(tag, opts, ...children) {
  const o = opts || {};
  const node = {
    nodeType: 1,
    nodeName: tag.toUpperCase(),
    parentNode: null,
    childNodes: [],
    getAttribute: (k) => (o.attrs && k in o.attrs ? o.attrs[k] : null),
    style: Object.assign({ fontSize: "", fontWeight: "" }, o.style || {}),
  };
  for (const c of children) {
    const child = typeof c === "string" ? { nodeType: 3, nodeName: "#text", nodeValue: c, childNodes: [] } : c;
    child.parentNode = node;
    node.childNodes.push(child);
  }
  return node;
}

test("insideBigText: any larger element between the node and the editor", () => {
  const big = el("font", { attrs: { size: "5" } }, "stor");
  const boldInBig = el("b", null, "fet");
  const bigAround = el("font", { attrs: { size: "5" } }, boldInBig);
  const small = el("font", { attrs: { size: "3" } }, "vanlig");
  const styled = el("span", { style: { fontSize: "1.4em" } }, "stil");
  const plainBold = el("b", null, "fet");
  const editor = el("div", null, "vanlig text", big, bigAround, small, styled, plainBold);
  const outside = el("font", { attrs: { size: "5" } }, editor); // the editor's own surroundings do not count
  assert.ok(outside);
  const cases = [
    ["plain text", editor.childNodes[0], false],
    ["the editor itself", editor, false],
    ["text in a size-5 font element", big.childNodes[0], true],
    ["the size-5 element itself", big, true],
    ["bold text inside larger text", boldInBig.childNodes[0], true],
    ["a size-3 font element", small.childNodes[0], false],
    ["an inline size of 1.4em", styled.childNodes[0], true],
    ["bold without a larger size", plainBold.childNodes[0], false],
    ["no node", null, false],
  ];
  for (const [what, node, want] of cases) assert.equal(page.insideBigText(node, editor), want, what);
});

test("rangeStartNode: a caret's node; a selection's first text, also when it starts at the end of the text before", () => {
  const big = el("font", { attrs: { size: "5" } }, el("b", null, "stor"));
  const editor = el("div", null, "vanlig ", big, el("div", null, "rad två"));
  const [text, , line] = editor.childNodes;
  const bigText = big.childNodes[0].childNodes[0];
  const range = (startContainer, startOffset, collapsed) => ({ startContainer, startOffset, collapsed, commonAncestorContainer: editor });
  const cases = [
    // [what, range, node, inside larger text]
    ["a caret inside a text node", range(text, 3, true), text, false],
    ["a caret before an element", range(editor, 1, true), big, true],
    ["a caret at the end of an element", range(editor, 3, true), editor, false],
    ["a selection inside a text node", range(text, 2, false), text, false],
    ["a selection from the end of the text before", range(text, 7, false), bigText, true],
    ["a selection from an element boundary", range(editor, 1, false), bigText, true],
    ["a selection from the end of larger text into the next line", range(bigText, 4, false), line.childNodes[0], false],
  ];
  for (const [what, r, node, inBig] of cases) {
    assert.equal(page.rangeStartNode(r), node, what);
    assert.equal(page.insideBigText(page.rangeStartNode(r), editor), inBig, what);
  }
});
