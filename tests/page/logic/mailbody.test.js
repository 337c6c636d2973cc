"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./load_page");

const page = loadPage({ URL });

// [link address, link text, dialog?]
const LINKS = [
  ["https://www.bank.se/login", "bank.se", false],
  ["https://login.bank.se/x", "bank.se", false], // a part of the named site
  ["https://login.bank.se/x", "www.bank.se", false],
  ["https://bank.se/", "www.bank.se", false], // the www label of the same site
  ["https://evilbank.se/", "bank.se", true], // same letters at the end, not after a dot
  ["https://phish.example/", "https://www.bank.se/konto", true],
  ["https://phish.example/", "HTTP://Bank.SE", true],
  ["https://phish.example/", "b\u200Ban\u200Dk\uFEFF.se", true], // judged by its visible letters
  ["https://phish.example/", "Logga in på din bank här", false], // a sentence is no address
  ["https://phish.example/", "bank.s", false], // a last label of one letter
  ["https://phish.example/", "bank.se och mer", false],
  ["https://phish.example/", "", false],
  ["https://xn--rksmrgs-5wao1o.se/", "räksmörgås.se", false], // international names in their ASCII form
  ["https://evil.example/", "räksmörgås.se", true],
  ["https://BANK.se./a", "bank.se", false], // case and a trailing dot
  ["http://exa mple.se/", "bank.se", false], // no real host: opens after the plain notice
  ["https://phish.example/", "bank.se:8080/x?y#z", true],
  ["https://phish.example/", "bank.se/ x", false], // white space after the path
  ["https://bank.se.phish.example/", "bank.se", true],
];

test("link check: the dialog exactly when the text names another site", () => {
  for (const [href, text, dialog] of LINKS) {
    const real = page.linkHost(href);
    const claimed = page.claimedHost(text);
    assert.equal(page.isOddLink(real, claimed), dialog, `${href} / ${JSON.stringify(text)}: ${claimed} vs ${real}`);
  }
});

test("link check: the dialog or the link opens, with the right notice", async () => {
  const seen = [];
  page.confirmOddLink = (href, claimed, real) => seen.push(["dialog", href, claimed, real]);
  page.toast = (text) => seen.push(["toast", text]);
  page.call = async (cmd, args) => seen.push([cmd, args.url]);
  page.openLink("https://evilbank.se/x", "bank.se");
  page.openLink("  https://www.bank.se/x  ", "www.bank.se");
  page.openLink("http://exa mple/", "bank.se");
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(seen, [
    ["dialog", "https://evilbank.se/x", "bank.se", "evilbank.se"],
    ["toast", "Öppnar bank.se i webbläsaren…"],
    ["open_url", "https://www.bank.se/x"],
    ["toast", "Öppnar länken i webbläsaren…"],
    ["open_url", "http://exa mple/"],
  ]);
});

test("hosts and mailto addresses", () => {
  assert.equal(page.bareHost("WWW.Bank.SE."), "bank.se");
  assert.equal(page.bareHost("www2.bank.se"), "www2.bank.se");
  assert.equal(page.bareHost("www.www.se"), "www.se");
  assert.equal(page.linkHost("not a url"), "");
  assert.equal(page.mailtoAddress("mailto:anna@example.se?subject=Hej&body=x"), "anna@example.se");
  assert.equal(page.mailtoAddress("MAILTO:%20Bo%20Berg%20%3Cbo@x.se%3E "), "Bo Berg <bo@x.se>");
  assert.equal(page.mailtoAddress("mailto:bo%ZZ@x.se"), "bo%ZZ@x.se"); // not decodable: as written
});

test("plain text: web addresses become links, punctuation after them stays outside", () => {
  const cases = [
    ["Se https://a.se/x. Och (http://b.se/y) nu!", ["Se ", { url: "https://a.se/x" }, ". Och (", { url: "http://b.se/y" }, ") nu!"]],
    ["https://a.se/?q=1,2;3:4!?", [{ url: "https://a.se/?q=1,2;3:4" }, "!?"]],
    ["<https://a.se/x>\"'[https://b.se]", ["<", { url: "https://a.se/x" }, ">\"'[", { url: "https://b.se" }, "]"]],
    ["HTTPS://a.se ftp://b.se http://", ["HTTPS://a.se ftp://b.se http://"]],
    ["", []],
  ];
  for (const [text, want] of cases) {
    const got = page.linkifyParts(text).map((p) => (p.url ? { url: p.url } : p.text));
    assert.deepEqual(JSON.parse(JSON.stringify(got)), want, text);
  }
});

test("attributes: handlers, script addresses and script styles go, the rest stays", () => {
  const cases = [
    ["onclick", "x()", false],
    ["ONLOAD", "", false],
    ["href", " JaVa\tScript:alert(1)", false],
    ["href", "java\u0000script:alert(1)", false],
    ["xlink:href", "javascript:alert(1)", false],
    ["formaction", "vbscript:msgbox", false],
    ["src", "data:text/html,<b>", false],
    ["srcset", "data:image/svg+xml,<svg>", true],
    ["src", "data:image/png;base64,AAAA", true],
    ["src", "data:image/png;base64," + "A".repeat(300000), true],
    ["href", " ".repeat(600) + "java\u0000" + "\t".repeat(300) + "Script:x", false], // long runs of white space
    ["src", "\n".repeat(255) + "d" + " ".repeat(256) + "ata:text/html,x", false],
    ["href", "https://a.se/javascript:x", true],
    ["title", "javascript:alert(1)", true], // not an address attribute
    ["values", "javascript:alert(1)", true], // left to the policy
    ["style", "color: red", true],
    ["style", "width: expression(alert(1))", false],
    ["style", "background: url(java script:alert(1))", false],
    ["style", "background: url(java\tscript:x)", false],
    ["style", "behavior: url(x.htc)", false],
  ];
  for (const [name, value, keep] of cases) assert.equal(page.keepAttr(name, value), keep, `${name}=${value}`);
});

test("style sheets: every @import goes up to its semicolon, the rest of the rules stay", () => {
  assert.equal(page.stripImports("@import url(https://x.se/a.css);\np { color: red }"), "\np { color: red }");
  assert.equal(page.stripImports("p{} @IMPORT 'a.css' ; b{}"), "p{}  b{}");
  assert.equal(page.stripImports("p{} @import 'a.css'"), "p{} ");
});

test("the action menu stays inside the window", () => {
  const at = (x, y) => JSON.parse(JSON.stringify(page.popMenuPosition(x, y, 300, 200, 1000, 620)));
  assert.deepEqual(at(100, 100), { left: 100, top: 100 });
  assert.deepEqual(at(900, 100), { left: 692, top: 100 });
  assert.deepEqual(at(-5, 500), { left: 8, top: 300 });
  assert.deepEqual(at(100, 150), { left: 100, top: 150 });
  assert.deepEqual(at(100, 100).top, 100);
  assert.deepEqual(at(100, 413), { left: 100, top: 213 });
  assert.deepEqual(JSON.parse(JSON.stringify(page.popMenuPosition(5, 50, 300, 700, 1000, 620))), { left: 8, top: 8 });
});

test("a long mail's first part ends just before a tag, and only when most of the mail is left", () => {
  const tags = (n) => "<b>x".repeat(n);
  const n = page.get("PREVIEW_TAGS");
  // html -> where the first part ends (-1: parsed whole at once)
  const cases = [
    ["", -1],
    ["plain text without a tag", -1],
    [tags(n - 1), -1], // one tag short
    [tags(n) + "y".repeat(4 * n), 4 * (n - 1)], // the last tag of the first part is left out
    [tags(n + 1), -1], // the first part would be nearly all of it
    [tags(3 * n), 4 * (n - 1)],
  ];
  for (const [html, want] of cases) assert.equal(page.previewCut(html), want, `${html.length} characters`);
});

test("mail body: the pieces of a body of several HTML parts are read apart, by the name the text begins with", () => {
  const cases = [
    ["<p>a</p><!--", ["<p>a</p><!--"]],
    ["", [""]],
    ["<!--vrel-parts:n1--><p>a</p><!--<!--vrel-part:n1--><p>b</p>", ["<p>a</p><!--", "<p>b</p>"]],
    // A mark of another name is the sender's own text.
    ["<!--vrel-parts:n1--><a href=x><!--vrel-part:n2--><!--vrel-part:n1-->c", ["<a href=x><!--vrel-part:n2-->", "c"]],
    // Only at the very beginning does the text give a name.
    [" <!--vrel-parts:n1-->a<!--vrel-part:n1-->b", [" <!--vrel-parts:n1-->a<!--vrel-part:n1-->b"]],
    ["<!--vrel-parts:n1", ["<!--vrel-parts:n1"]],
  ];
  for (const [html, want] of cases) assert.deepEqual(Array.from(page.htmlPieces(html)), want, html);
});
