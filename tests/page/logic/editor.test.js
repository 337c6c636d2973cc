"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage();

// Just enough of a DOM node for the serialiser: it reads nodeType, nodeName, nodeValue,
// childNodes, getAttribute and the inline style.
function el(tag, opts, ...children) {
  const o = opts || {};
  return {
    nodeType: 1,
    nodeName: tag.toUpperCase(),
    childNodes: children.map((c) => (typeof c === "string" ? text(c) : c)),
    getAttribute: (k) => (o.attrs && k in o.attrs ? o.attrs[k] : null),
    style: Object.assign({ fontSize: "", fontWeight: "" }, o.style || {}),
  };
}
function text(t) {
  return { nodeType: 3, nodeName: "#text", nodeValue: t, childNodes: [] };
}
const comment = { nodeType: 8, nodeName: "#comment", nodeValue: "x", childNodes: [] };
const root = (...kids) => el("div", null, ...kids);

test("serializeEditor keeps text, lines, bold and larger text and nothing else", () => {
  const cases = [
    ["text is escaped", root("a < b & \"c\" > d"), "a &lt; b &amp; &quot;c&quot; &gt; d", null],
    ["line breaks", root("a", el("br"), "b"), "a<br>b", null],
    ["a line break's children are ignored", root(el("br", null, "x")), "<br>", null],
    ["an empty paragraph is a div with a break", root(el("p")), "<div><br></div>", null],
    ["div and p both become div", root(el("div", null, "x"), el("p", null, "y")), "<div>x</div><div>y</div>", null],
    ["bold", root(el("b", null, "x"), el("strong", null, "y")), "<b>x</b><b>y</b>", null],
    ["bold by weight", root(el("span", { style: { fontWeight: "700" } }, "x"), el("span", { style: { fontWeight: "bolder" } }, "y"),
      el("span", { style: { fontWeight: "500" } }, "z")), "<b>x</b><b>y</b>z", null],
    ["large font element", root(el("font", { attrs: { size: "5" } }, "x")),
      '<span style="font-size:1.4em">x</span>', '<font size="5">x</font>'],
    ["font sizes below 5 are plain", root(el("font", { attrs: { size: "4" } }, "x"), el("font", null, "y"),
      el("font", { attrs: { size: "huge" } }, "z")), "xyz", null],
    ["font size 7 is large", root(el("font", { attrs: { size: "7" } }, "x")),
      '<span style="font-size:1.4em">x</span>', '<font size="5">x</font>'],
    ["large by inline size", root(el("span", { style: { fontSize: "1.4em" } }, "a"), el("span", { style: { fontSize: "x-large" } }, "b"),
      el("span", { style: { fontSize: "larger" } }, "c"), el("span", { style: { fontSize: "small" } }, "d")),
      '<span style="font-size:1.4em">a</span><span style="font-size:1.4em">b</span><span style="font-size:1.4em">c</span>d',
      '<font size="5">a</font><font size="5">b</font><font size="5">c</font>d'],
    ["bold outside large on one element", root(el("span", { style: { fontSize: "large", fontWeight: "bold" } }, "x")),
      '<b><span style="font-size:1.4em">x</span></b>', '<b><font size="5">x</font></b>'],
    ["nesting is kept", root(el("b", null, "a", el("font", { attrs: { size: "5" } }, "b"))),
      '<b>a<span style="font-size:1.4em">b</span></b>', '<b>a<font size="5">b</font></b>'],
    ["links, pictures and lists give only their text", root(el("a", { attrs: { href: "https://x.se" } }, "länk"), el("img", { attrs: { src: "x" } }),
      el("ul", null, el("li", null, "ett"))), "länkett", null],
    ["empty elements and comments give nothing", root(el("b"), el("span", null, el("i")), comment), "", null],
    ["attributes never come along", root(el("div", { attrs: { onclick: "x()", style: "color:red" } }, "x")), "<div>x</div>", null],
  ];
  for (const [name, node, out, edit] of cases) {
    assert.equal(page.serializeEditor(node, "out"), out, name + " (out)");
    assert.equal(page.serializeEditor(node, "edit"), edit === null ? out : edit, name + " (edit)");
  }
});

test("isBigNode and isBoldNode", () => {
  assert.equal(page.isBigNode(el("font", { attrs: { size: "5" } })), true);
  assert.equal(page.isBigNode(el("font", { style: { fontSize: "1.4em" } })), false); // a font element goes by its size
  assert.equal(page.isBigNode(el("span", { style: { fontSize: "xx-large" } })), true);
  assert.equal(page.isBoldNode(el("STRONG")), true);
  assert.equal(page.isBoldNode(el("span", { style: { fontWeight: "600" } })), true);
  assert.equal(page.isBoldNode(el("span", { style: { fontWeight: "400" } })), false);
});

test("escapeHtml", () => {
  assert.equal(page.escapeHtml('<a href="x">&amp;</a>'), "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;");
  assert.equal(page.escapeHtml("'"), "'");
});

test("pastedTextHtml: plain text as the editor's own lines, nothing else", () => {
  const cases = [
    ["one line stays inline", "a < b & c", "a &lt; b &amp; c"],
    ["spaces and tabs are kept", "  två  mellanslag\tflik ", "  två  mellanslag\tflik "],
    ["each line a paragraph", "ett\ntvå", "<div>ett</div><div>två</div>"],
    ["an empty line holds a break", "ett\n\ntvå", "<div>ett</div><div><br></div><div>två</div>"],
    ["a final line end leaves an empty last line", "ett\n", "<div>ett</div><div><br></div>"],
    ["CR LF and CR are line ends", "ett\r\ntvå\rtre", "<div>ett</div><div>två</div><div>tre</div>"],
    ["markup in the text is text", "<b>fet</b>\n<a href=\"x\">", "<div>&lt;b&gt;fet&lt;/b&gt;</div><div>&lt;a href=&quot;x&quot;&gt;</div>"],
  ];
  for (const [name, text, html] of cases) assert.equal(page.pastedTextHtml(text), html, name);
});
