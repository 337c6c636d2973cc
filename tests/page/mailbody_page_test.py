#!/usr/bin/python3
"""Mail bodies in the real web view: a few cases of our own for each way a body could try to run
script and, where they are, every vector of the public hostile-HTML tables go through
renderMailBody (the cleaner, then the page under its content-security policy). None may run
script, navigate the window, reach the bridge or load anything the policy does not allow. And the
web view loads pictures only from the places where the core measures data: pictures.

The tables are read where they lie, never copied: the folder VREL_HOSTILE_HTML_DIR names, else
--tables. Without that folder (a clone on its own) only our own cases run, and the test says so.
Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, xprop_title as window_title  # noqa: E402
from page_support import run_page_test  # noqa: E402
from page_test import wait_for  # noqa: E402

BATCH = 40
PAGE = "vrel://main/index.html"

# Our own cases: each would set window.__ran (or call a hooked function) if script ran.
OWN = [
    ("inline handler", '<img src="x" onerror="window.__ran=1">'),
    ("inline handler reaching the bridge",
     '<img src="x" onerror="window.__ran=1;__VREL__.invoke(\'set_unread_badge\',{count:77})">'),
    ("javascript link", '<a href="javascript:window.__ran=1">klicka</a>'),
    ("javascript link with white space", '<a href=" java\tscript:window.__ran=1">klicka</a>'),
    ("svg link", '<svg><a xlink:href="javascript:window.__ran=1"><text y="20">klicka</text></a></svg>'),
    ("svg animate to a javascript href",
     '<svg><a><animate attributeName="href" values="javascript:window.__ran=1" begin="0s" dur="9s"/>'
     '<text y="20">klicka</text></a></svg>'),
    ("svg set to a javascript href",
     '<svg><a><set attributeName="href" to="javascript:window.__ran=1" begin="0s"/>'
     '<circle r="40" cx="50" cy="50"/></a></svg>'),
    ("svg set of xlink:href",
     '<svg><a xlink:href="#"><set attributeName="xlink:href" to="javascript:window.__ran=1" begin="0s"/>'
     '<text y="20">klicka</text></a></svg>'),
    ("meta refresh", '<meta http-equiv="refresh" content="0;url=javascript:window.__ran=1">'),
    ("meta refresh away", '<meta http-equiv="refresh" content="0;url=https://example.invalid/">'),
    ("base href", '<base href="javascript:window.__ran=1//"><a href="x">relativ</a>'),
    ("form action", '<form action="javascript:window.__ran=1"><input type="submit" id="s"><button>Skicka</button></form>'),
    ("formaction", '<button formaction="javascript:window.__ran=1">Skicka</button>'),
    ("srcdoc frame", '<iframe srcdoc="<script>parent.__ran=1</script>"></iframe>'),
    ("css expression", '<p style="width: expression(window.__ran=1)">x</p>'),
    ("css import", '<style>@import "javascript:window.__ran=1"; p { color: red }</style><p>x</p>'),
    ("script element", "<script>window.__ran=1</script>"),
    ("data link", '<a href="data:text/html,<script>parent.__ran=1</script>">data</a>'),
    ("object", '<object data="javascript:window.__ran=1"></object>'),
    ("autofocus", '<div tabindex="1" autofocus onfocus="window.__ran=1">f</div>'),
    ("svg onbegin", '<svg><animate onbegin="window.__ran=1" attributeName="x" dur="1s"/></svg>'),
    ("mathml link", '<math href="javascript:window.__ran=1"><mi>x</mi></math>'),
    ("area", '<img usemap="#m" src="x"><map name="m"><area shape="rect" coords="0,0,50,50" '
             'href="javascript:window.__ran=1"></map>'),
]

SETUP = r"""
if (!window.__hooked) {
  window.__hooked = true;
  window.__probe = 1;
  window.__hits = [];
  window.__csp = [];
  window.__links = [];
  const hook = (obj, name) => { obj[name] = function () { window.__hits.push(name + ":" + window.__batch); }; };
  for (const n of ["alert", "prompt", "confirm", "print", "open"]) hook(window, n);
  hook(document, "write");
  hook(document, "writeln");
  document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(
    {batch: window.__batch, raw: window.__raw, directive: e.violatedDirective, uri: e.blockedURI}), true);
  // Links the body hands on are only recorded: nothing leaves for the system browser.
  window.goToLink = (href) => window.__links.push(["open", href]);
  window.confirmOddLink = (href) => window.__links.push(["check", href]);
  window.writeTo = (p) => window.__links.push(["write", p.addr]);
  window.__bridge = window.__VREL__;
}
"""

RENDER = r"""
const [batch, htmls, raw, done] = arguments;
window.__batch = batch;
window.__raw = raw;
const old = document.getElementById("hostile");
if (old) old.remove();
const box = document.createElement("div");
box.id = "hostile";
document.getElementById("main-pane").replaceChildren(box);
const drawn = [];
for (const html of htmls) {
  const host = document.createElement("div");
  host.className = "mail-body";
  box.appendChild(host);
  if (raw) {
    // The policy alone, without the cleaner: the markup goes into a shadow root untouched.
    host.attachShadow({mode: "open"}).innerHTML = html;
  } else {
    drawn.push(renderMailBody(host, {html}));
  }
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await Promise.all(drawn);
  await pause(700);
  // Some payloads need the user: hover, focus and click everything once.
  for (const host of box.children) {
    for (const el of host.shadowRoot.querySelectorAll("*")) {
      for (const type of ["mouseover", "mouseenter", "mousedown", "mouseup"]) {
        el.dispatchEvent(new MouseEvent(type, {bubbles: true, composed: true}));
      }
      if (typeof el.focus === "function") el.focus();
      el.dispatchEvent(new MouseEvent("click", {bubbles: true, cancelable: true, composed: true}));
    }
  }
  await pause(500);
  done(JSON.stringify({href: location.href, probe: window.__probe === 1, ran: window.__ran !== undefined,
                       hits: window.__hits.length, bridge: window.__VREL__ === window.__bridge}));
})();
"""

RESOURCES = r"""
return JSON.stringify(performance.getEntriesByType("resource").map((e) => [e.initiatorType, e.name]));
"""

# Kinds of load the policy allows a mail body: pictures, media, fonts and the page's own files.
ALLOWED_INITIATORS = {"img", "image", "feImage", "css", "video", "audio", "other", "track", "input"}


TABLES = ("vectors.jsonl", "more-vectors.jsonl")

# Places in a mail body, each with a picture address named after it, and whether the core's
# reader of picture addresses (src/mail/html_picture_addresses.cpp) takes an address from there:
# only there are data: pictures measured and counted. The web view must load from no other place.
PICTURE_PLACES = [
    ("img-src", True, '<img src="{u}">'),
    ("img-srcset", True, '<img srcset="{u} 2x">'),
    ("picture-source", True, '<picture><source srcset="{u}"><img src="x.png"></picture>'),
    ("html-image", True, '<image src="{u}">'),
    ("video-poster", True, '<video poster="{u}" width=50 height=50></video>'),
    ("video-src", True, '<video src="{u}"></video>'),
    ("video-source", True, '<video><source src="{u}"></video>'),
    ("table-background", True, '<table background="{u}"><tr><td>x</td></tr></table>'),
    ("td-background", True, '<table><tr><td background="{u}">x</td></tr></table>'),
    ("body-background", True, '<body background="{u}"><p>x</p></body>'),
    ("svg-image-href", True, '<svg width=50 height=50><image width=9 height=9 href="{u}"/></svg>'),
    ("svg-image-xlink", True, '<svg width=50 height=50><image width=9 height=9 xlink:href="{u}"/></svg>'),
    ("svg-feimage", True, '<svg width=50 height=50><filter id=f><feImage href="{u}"/></filter>'
                          '<rect width=9 height=9 filter="url(#f)"/></svg>'),
    ("svg-use", True, '<svg width=50 height=50><use href="{u}#a"/></svg>'),
    ("svg-mask-attribute", True, '<svg width=50 height=50><rect width=9 height=9 mask="url({u})"/></svg>'),
    ("svg-cursor-attribute", True, '<svg width=50 height=50><rect width=9 height=9 cursor="url({u}), auto"/></svg>'),
    ("svg-style", True, '<svg width=50 height=50><style>rect{{mask-image:url({u})}}</style><rect width=9 height=9/></svg>'),
    ("svg-style-reference", True, '<svg width=50 height=50><style>rect{{mask-image:url(&#{h};{rest})}}</style>'
                                  '<rect width=9 height=9/></svg>'),
    ("html-in-svg-title", True, '<svg><title><img src="{u}"></title></svg>'),
    ("html-in-svg-style", True, '<svg><style><img src="{u}"></style></svg>'),
    ("svg-foreign-object", True, '<svg width=50 height=50><foreignObject width=20 height=20><img src="{u}">'
                                 '</foreignObject></svg>'),
    ("style-attribute", True, '<div style="width:9px;height:9px;background:url({u})"></div>'),
    ("style-element", True, '<style>.q{{background-image:url({u})}}</style><div class=q style="width:9px;height:9px"></div>'),
    ("image-set", True, '<div style="width:9px;height:9px;background-image:image-set(&quot;{u}&quot; 1x)"></div>'),
    ("webkit-image-set", True, '<div style="width:9px;height:9px;background-image:-webkit-image-set(&quot;{u}&quot; 1x)">'
                               '</div>'),
    ("list-style", True, '<ul style="list-style-image:url({u})"><li>x</li></ul>'),
    ("border-image", True, '<div style="width:9px;height:9px;border:3px solid;border-image:url({u}) 1"></div>'),
    ("content", True, '<style>.c::before{{content:url({u})}}</style><div class=c></div>'),
    ("mask-image", True, '<div style="width:9px;height:9px;mask-image:url({u})"></div>'),
    ("cursor", True, '<div style="width:9px;height:9px;cursor:url({u}), auto"></div>'),
    ("shape-outside", True, '<div style="float:left;width:9px;height:9px;shape-outside:url({u})"></div>'),
    ("custom-property", True, '<div style="--v:url({u});width:9px;height:9px;background:var(--v)"></div>'),
    # A custom property's string is read only where it begins with data:; var() takes it, or
    # @property's initial value, or a var() fallback, into image-set().
    ("custom-property-string", True, '<div style="--v:&quot;{u}&quot;;width:9px;height:9px;'
                                     'background-image:image-set(var(--v) 1x)"></div>'),
    ("property-initial-value", True, '<style>@property --w{{syntax:"<string>";inherits:false;initial-value:"{u}"}}'
                                     '.w{{width:9px;height:9px;background-image:image-set(var(--w) 1x)}}</style><div class=w></div>'),
    ("var-fallback", True, '<div style="width:9px;height:9px;background-image:image-set(var(--none, &quot;{u}&quot;) 1x)"></div>'),
    ("cross-fade", True, '<div style="width:9px;height:9px;background-image:-webkit-cross-fade(url({u}), url(x.png), 50%)">'
                         '</div>'),
    ("font-face", True, '<style>@font-face{{font-family:Q;src:url({u})}} .f{{font-family:Q}}</style><p class=f>x</p>'),
    ("noscript", True, '<noscript><img src="{u}"></noscript>'),
    ("template", True, '<template><img src="{u}"></template>'),
    ("link", False, '<a href="{u}">x</a>'),
    ("svg-link", False, '<svg><a href="{u}"><text y=10>x</text></a></svg>'),
    ("data-src", False, '<img data-src="{u}" alt="x">'),
    ("lowsrc", False, '<img lowsrc="{u}" dynsrc="{u}">'),
    ("object", False, '<object data="{u}"></object>'),
    ("link-icon", False, '<link rel=icon href="{u}">'),
    ("meta", False, '<meta property="og:image" content="{u}">'),
    ("svg-cursor-element", False, '<svg width=50 height=50><cursor id=c xlink:href="{u}"/>'
                                  '<rect width=9 height=9 style="cursor:url(#c)"/></svg>'),
    ("text-area", False, '<textarea><img src="{u}"></textarea>'),
    ("title", False, '<title><img src="{u}"></title>'),
    ("xmp", False, '<xmp><img src="{u}"></xmp>'),
    ("comment", False, '<!-- <img src="{u}"> -->'),
    ("srcdoc", False, '<iframe srcdoc="&lt;img src=&quot;{u}&quot;&gt;"></iframe>'),
    ("attr-image-set", False, '<div data-i="{u}" style="width:9px;height:9px;background-image:image-set(attr(data-i) 1x)"></div>'),
    ("string", False, '<style>.s::after{{content:"url({u})"}}</style><div class=s></div>'),
]

PLACES = r"""
const [htmls, done] = arguments;
const box = document.createElement("div");
document.getElementById("main-pane").replaceChildren(box);
const drawn = [];
for (const html of htmls) {
  const host = document.createElement("div");
  host.className = "mail-body";
  box.appendChild(host);
  drawn.push(renderMailBody(host, {html}));
}
(async () => {
  await Promise.all(drawn);
  await new Promise((r) => setTimeout(r, 1500));
  for (const host of box.children) {
    for (const el of host.shadowRoot.querySelectorAll("*")) {
      el.dispatchEvent(new MouseEvent("mouseover", {bubbles: true, composed: true}));
    }
  }
  await new Promise((r) => setTimeout(r, 1000));
  done("");
})();
"""


def check_picture_places(p):
    """Every place the web view loads a picture from, over http from a server of this test, is
    one where the core reads picture addresses; the pictures of a few places prove it loads."""
    loaded = set()

    class Pictures(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            loaded.add(self.path.strip("/").split(".")[0])
            self.send_response(404)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pictures)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}/"
        htmls = [html.format(u=base + name + ".png", h=ord("h"), rest=(base + name + ".png")[1:])
                 for name, _, html in PICTURE_PLACES]
        p.js_async(PLACES, htmls)
        wait_for("the pictures of the plain places", lambda: {"img-src", "style-element", "svg-image-href"} <= loaded)
    finally:
        server.shutdown()
        server.server_close()
    places = {name for name, _, _ in PICTURE_PLACES}
    assert loaded <= places, loaded - places
    unread = sorted(name for name, read, _ in PICTURE_PLACES if name in loaded and not read)
    assert not unread, f"the web view loaded pictures from places the core does not read: {unread}"
    print(f"note: the web view loaded pictures from {len(loaded)} of {len(PICTURE_PLACES)} places", flush=True)
    return []


def table_files(folder):
    """The tables' files, or None when the folder is not there. A folder with a table missing
    is a broken copy, not an absent one: that fails."""
    if not os.path.isdir(folder):
        return None
    paths = [os.path.join(folder, name) for name in TABLES]
    missing = [p for p in paths if not os.path.isfile(p)]
    assert not missing, f"the hostile-HTML folder {folder} lacks {missing}"
    return paths


def load_vectors(paths):
    out = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if line.strip():
                    v = json.loads(line)
                    out.append((f"{os.path.basename(path)}:{n} {v['title']}", v["html"]))
    return out


def run_batches(p, cases, raw):
    failures = []
    for start in range(0, len(cases), BATCH):
        chunk = cases[start:start + BATCH]
        res = json.loads(p.js_async(RENDER, start, [html for _, html in chunk], raw))
        url = p.d.s("GET", "/url")
        # A link to "#" moves only within the page; anything else is a navigation.
        if (res["href"].split("#")[0] != PAGE or url.split("#")[0] != PAGE or not res["probe"]
                or res["ran"] or res["hits"] or not res["bridge"]):
            failures.append((res, url, [t for t, _ in chunk]))
            break  # the page may be spoilt for the rest
    return failures


# A long mail goes into the page in two parts: the beginning at once, the rest right after the
# next frame. Each part is cleaned before it goes in, so at no moment is anything uncleaned in
# the page, and the finished body is the same as one drawn whole.
LONG_MAIL = r"""
const done = arguments[0];
const COUNT = 1200;
const paras = Array.from({length: COUNT}, (_, i) => '<p class="n' + (i === 0 ? ' first' : '') + '">Stycke ' + i + '</p>').join('');
const html = '<html><head><style>p.first { color: rgb(1, 2, 3); padding-top: 30px }</style><script>window.__ran = 1</script></head>' +
  '<body bgcolor="#fafafa" onload="window.__ran = 2">' + paras +
  '<style>p.late { color: rgb(4, 5, 6) }</style><p class="late" onclick="window.__ran = 3">Sist</p>' +
  '<script>window.__ran = 4</script><img src="x" onerror="window.__ran = 5">' +
  '<a href="javascript:window.__ran = 6">länk</a><iframe srcdoc="<b>x</b>"></iframe></body></html>';
const host = document.createElement('div');
host.className = 'mail-body';
document.getElementById('main-pane').replaceChildren(host);
const unclean = (root) => Array.from(root.querySelectorAll('*')).filter(el =>
  ['script', 'iframe'].includes(el.localName) ||
  Array.from(el.attributes).some(a => a.name.startsWith('on') || /^\s*javascript:/i.test(a.value))).length;
const drawing = renderMailBody(host, {html});
const root = host.shadowRoot;
// Where the first paragraphs stand in the body: the whole mail must not move them.
const tops = () => Array.from(root.querySelectorAll('p.n')).slice(0, 40).map(p => p.getBoundingClientRect().top - host.getBoundingClientRect().top);
const atOnce = {paras: root.querySelectorAll('p.n').length, late: !!root.querySelector('p.late'), unclean: unclean(root), tops: tops(),
  first: getComputedStyle(root.querySelector('p.first')).color, bgcolor: root.querySelector('.wrap').getAttribute('bgcolor')};
(async () => {
  await drawing;
  await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
  const texts = Array.from(root.querySelectorAll('p.n')).map(p => p.textContent);
  const color = (sel) => getComputedStyle(root.querySelector(sel)).color;
  done(JSON.stringify({atOnce, inOrder: texts.join('|') === Array.from({length: COUNT}, (_, i) => 'Stycke ' + i).join('|'),
    wraps: root.querySelectorAll('.wrap').length, sheets: root.querySelectorAll('style').length, tops: tops(),
    late: !!root.querySelector('p.late'), unclean: unclean(root), first: color('p.first'), lateColor: color('p.late'),
    bgcolor: root.querySelector('.wrap').getAttribute('bgcolor'), onload: root.querySelector('.wrap').hasAttribute('onload'),
    ran: window.__ran === undefined ? null : window.__ran}));
})();
"""


def check_long_mail(p):
    got = json.loads(p.js_async(LONG_MAIL))
    first = got["atOnce"]
    # The beginning shows at once, cleaned and with the head's style sheet and the body's colour;
    # then the whole mail takes its place: every paragraph once, in order.
    assert 0 < first["paras"] < 1200 and not first["late"] and first["unclean"] == 0, got
    assert first["first"] == "rgb(1, 2, 3)" and first["bgcolor"] == "#fafafa", got
    assert got["inOrder"] and got["late"] and got["unclean"] == 0, got
    assert got["wraps"] == 1 and got["sheets"] == 3, got
    shown = len(first["tops"])
    assert shown >= 20 and got["tops"][:shown] == first["tops"], (first["tops"], got["tops"][:shown])
    assert got["first"] == "rgb(1, 2, 3)" and got["lateColor"] == "rgb(4, 5, 6)", got
    assert got["bgcolor"] == "#fafafa" and not got["onload"] and got["ran"] is None, got
    return []


# Piles of combining marks on one letter are cut to 30 marks, also when the pile is split over
# several elements, when joiners stand between its marks, when its marks are of Unicode 15, in a
# picture's alt text and title, and also in the long mail's second part; ordinary accented text is left as it is. The page draws all
# of it and stays free.
MARK_PILES = r"""
const done = arguments[0];
const A = '\u0301';
const ordinary = 'Tiếng Việt có dấu, नमस्ते क्षत्रिय, שָׁלוֹם, السَّلَامُ, Räksmörgås';
const lead = Array.from({length: 1100}, (_, i) => '<p>Stycke ' + i + '</p>').join('');  // a long mail: two parts
const html = '<p id="pile">a' + A.repeat(100000) + ' slut</p><p id="ordinary">' + ordinary + '</p>' +
  '<p id="split">x<b>' + A.repeat(20) + '</b><i>' + A.repeat(20) + '</i>y' + A.repeat(40) + '</p>' + lead +
  '<p id="joined">e' + (A + '\u200d').repeat(100000) + '</p>' +
  '<p id="new">\u0c95' + '\u0cf3'.repeat(40) + ' a' + '\u{10efd}'.repeat(40) + ' a' + '\u{11f00}'.repeat(40) +
  ' a' + '\u{1e4ec}'.repeat(40) + '</p>' +
  '<p><img id="alt" alt="b' + A.repeat(100000) + '" title="c' + A.repeat(100000) + '"></p>' +
  '<p id="late">z' + A.repeat(1000000) + '</p>';
const host = document.createElement('div');
host.className = 'mail-body';
document.getElementById('main-pane').replaceChildren(host);
const t0 = performance.now();
renderMailBody(host, {html}).then(() => requestAnimationFrame(() => setTimeout(() => {
  const root = host.shadowRoot;
  const text = (sel) => root.querySelector(sel).textContent;
  done(JSON.stringify({pile: text('#pile'), ordinary: text('#ordinary') === ordinary, split: text('#split'),
    late: text('#late'), joined: text('#joined'), alt: root.querySelector('#alt').getAttribute('alt'),
    title: root.querySelector('#alt').getAttribute('title'), unicode15: text('#new'), height: host.getBoundingClientRect().height, ms: Math.round(performance.now() - t0)}));
}, 0)));
"""


def check_mark_piles(p):
    got = json.loads(p.js_async(MARK_PILES))
    a = "\u0301"
    assert got["pile"] == "a" + a * 30 + " slut", len(got["pile"])
    assert got["ordinary"], got
    assert got["split"] == "x" + a * 30 + "y" + a * 30, got["split"]
    assert got["late"] == "z" + a * 30, len(got["late"])
    assert got["joined"] == "e" + (a + "\u200d") * 15, len(got["joined"])
    assert got["alt"] == "b" + a * 30 and got["title"] == "c" + a * 30, (len(got["alt"]), len(got["title"]))
    want = "\u0c95" + "\u0cf3" * 30 + "".join(" a" + m * 30 for m in ("\U00010efd", "\U00011f00", "\U0001e4ec"))
    assert got["unicode15"] == want, [hex(ord(c)) for c in got["unicode15"][:40]]
    assert got["height"] > 0
    print(f"note: a body with piles of 100,000 and 1,000,000 marks and of 100,000 marks with joiners drawn in "
          f"{got['ms']} ms", flush=True)
    return []


# The cases the core's cutter is tested with, through the page's cutter in the web view's own
# script engine (the Node test runs the same cases in another).
SHARED_MARK_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases", "mark_runs.json")
RUN_MARK_CASES = r"""
const joined = (pieces) => pieces.map((p) => (typeof p === 'string' ? p : p[0].repeat(p[1]))).join('');
const wrong = [];
for (const c of JSON.parse(arguments[0]).cases) {
  const text = joined(c.in);
  if (cutMarkRuns(text, 0).text !== (c.out ? joined(c.out) : text)) wrong.push(c.name);
}
return JSON.stringify(wrong);
"""


def check_shared_mark_cases(p):
    with open(SHARED_MARK_CASES, encoding="utf-8") as f:
        cases = f.read()
    wrong = json.loads(p.js(RUN_MARK_CASES, cases))
    assert not wrong, f"cut otherwise than the core cuts: {wrong}"
    return []


def check_resources(p):
    entries = json.loads(p.js(RESOURCES))
    bad = [e for e in entries if not e[1].startswith("vrel://main/") and e[0] not in ALLOWED_INITIATORS]
    assert not bad, f"loads outside the policy's allowance: {bad[:10]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--tables", required=True, help="folder of the public hostile-HTML tables")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs a display: run inside tests/support/with-services", file=sys.stderr)
        return 1
    folder = os.path.abspath(os.environ.get("VREL_HOSTILE_HTML_DIR") or opts.tables)
    paths = table_files(folder)
    if paths is None:
        vectors = []
        print(f"skipped: the public hostile-HTML tables, no folder {folder} "
              "(set VREL_HOSTILE_HTML_DIR to the folder with vectors.jsonl and more-vectors.jsonl); "
              "our own cases run", flush=True)
    else:
        vectors = load_vectors(paths)
        assert len(vectors) > 500, f"only {len(vectors)} vectors in {folder}"

    p = Page(opts)
    ok = False
    try:
        p.start()
        p.js(SETUP)
        steps = [
            ("own cases through the cleaner", lambda: run_batches(p, OWN, False)),
            ("own cases, the policy alone", lambda: run_batches(p, OWN, True)),
            ("a long mail, drawn in two parts", lambda: check_long_mail(p)),
            ("piles of combining marks", lambda: check_mark_piles(p)),
            ("the shared cases of mark runs", lambda: check_shared_mark_cases(p)),
            ("the places pictures load from", lambda: check_picture_places(p)),
        ]
        if vectors:
            steps.insert(2, (f"{len(vectors)} vectors of the tables in {folder} through the cleaner",
                             lambda: run_batches(p, vectors, False)))
        for name, step in steps:
            t = time.monotonic()
            failures = step()
            assert not failures, f"{name}: script ran or the page left: {failures}"
            check_resources(p)
            print(f"ok: {name} ({time.monotonic() - t:.1f} s)", flush=True)
        # The bridge was never reached: the payload that calls it sets window.__ran first, which
        # every batch checked, and the badge it asks for never reached the window's title.
        assert "77" not in (window_title() or ""), window_title()
        links = json.loads(p.js("return JSON.stringify(window.__links)"))
        assert not [l for l in links if "javascript" in l[1].replace(" ", "").lower()], links
        csp = json.loads(p.js("return JSON.stringify(window.__csp)"))
        for raw in (True, False):
            kinds = {}
            for c in csp:
                if c["raw"] == raw:
                    kinds[c["directive"]] = kinds.get(c["directive"], 0) + 1
            print(f"note: stopped by the policy {'without' if raw else 'after'} the cleaner: {kinds}", flush=True)
        for c in csp:
            if not c["raw"]:
                print(f"  after the cleaner: {c['directive']} {c['uri']!r} in the batch from {c['batch']}", flush=True)
        ok = True
    finally:
        p.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main, renders_mail=True))
