#!/usr/bin/python3
"""Answers through the page's bridge in the real program, short and long.

A store holds two folders whose subjects, names and addresses carry characters outside Latin-1
(Greek, Chinese, an emoji outside the basic plane, U+2028, quotes, backslashes, control
characters): a short list, which rides in the message reply, and one of several megabytes,
which the page fetches from the program's own scheme under a one-time token. Both must reach
the page exactly as stored; the long one's token serves once only, and command errors reject
with the same records as before.
"""
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps  # noqa: E402
from page_support import custom_account, invoke, page_test_options, run_page_test  # noqa: E402

ACCOUNT = "brygga@example.test"
SMALL, BIG = ("u:Kort", "Kort", 12), ("u:Lång", "Lång", 20_000)
ODD = ["Ωμέγα", "中文郵件", "😀 glad", "rad\u2028skiljare", 'citat "här"', "snedstreck \\ och /", "tab\there",
       "ny\nrad", "\x01styr", "åäö ÅÄÖ é", "\ufffd ersättning", "", "x" * 300]


def message(uid):
    odd = ODD[uid % len(ODD)]
    return {"uid": uid, "from_name": f"{odd} avsändare {uid % 97}", "from_addr": f"avs{uid % 97}@exempel.se",
            "to_name": f"Mottagare {ODD[(uid + 3) % len(ODD)]}", "to_addr": f"m{uid % 11}@exempel.se",
            "subject": f"Ämne {uid} {odd}", "date": 1_700_000_000 + uid * 60, "seen": uid % 3 == 0,
            "has_att": uid % 7 == 0, "answered": False}


def expected(folder, count):
    rows = []
    for uid in range(count, 0, -1):
        m = message(uid)
        rows.append({"account": ACCOUNT, "folder": folder, "uid": uid, "from_name": m["from_name"],
                     "from_addr": m["from_addr"], "to_name": m["to_name"], "to_addr": m["to_addr"],
                     "subject": m["subject"], "date": m["date"], "seen": m["seen"], "has_att": m["has_att"],
                     "answered": False})
    return rows


def fill(db_path):
    db = sqlite3.connect(db_path)
    for key, label, count in (SMALL, BIG):
        db.execute("INSERT OR REPLACE INTO user_folders(account, key, label) VALUES(?, ?, ?)", (ACCOUNT, key, label))
        rows = []
        for uid in range(1, count + 1):
            m = message(uid)
            rows.append((ACCOUNT, key, uid, m["from_name"], m["from_addr"],
                         json.dumps([[m["to_name"], m["to_addr"]]], ensure_ascii=False), m["subject"], m["date"],
                         m["seen"], m["has_att"]))
        db.executemany("INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, date, "
                       "seen, has_att) VALUES(?,?,?,?,?,?,?,?,?,?)", rows)
    db.commit()
    db.close()


def compact(value):
    """The text the core writes for a value: compact JSON, non-ASCII as UTF-8."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# The same command, posted to the bridge by hand: the reply as it comes, then the answer fetched
# twice through its token (the second fetch must find nothing), and a made-up token.
RAW_JS = r"""
const [args, done] = arguments;
const handler = window.webkit.messageHandlers.vrel;
(async () => {
  const reply = JSON.parse(await handler.postMessage(JSON.stringify({cmd: 'list_messages', args})));
  const get = (token) => fetch('vrel://main/answer/' + token, {cache: 'no-store'}).then(
    async r => ({status: r.status, type: r.headers.get('content-type'), text: await r.text()}),
    e => ({error: String(e)}));
  const first = reply.fetch ? await get(reply.fetch) : null;
  const again = reply.fetch ? await get(reply.fetch) : null;
  const madeUp = await get('0123456789abcdef0123456789abcdef');
  done(JSON.stringify({reply: reply.fetch ? {ok: reply.ok, token: reply.fetch, length: reply.length} : reply, first, again, madeUp}));
})().catch(e => done(JSON.stringify({thrown: String(e)})));
"""


def check_answers(p):
    for (key, _, count), path in ((SMALL, "reply"), (BIG, "fetch")):
        got = invoke(p.d, "list_messages", {"account": ACCOUNT, "folder": key})
        assert got["ok"] is True, got
        want = expected(key, count)
        assert len(got["value"]) == count, (key, len(got["value"]))
        for i, (a, b) in enumerate(zip(got["value"], want)):
            assert a == b, (key, i, a, b)
        print(f"  {key}: {count} rows, {len(compact(want).encode()) / 1e6:.2f} MB, through the {path}")

    # The short answer is in the reply itself; the long one is fetched once, byte for byte.
    small = json.loads(p.js_async(RAW_JS, {"account": ACCOUNT, "folder": SMALL[0]}))
    assert small["reply"] == {"ok": True, "value": expected(SMALL[0], SMALL[2])}, small["reply"]
    big = json.loads(p.js_async(RAW_JS, {"account": ACCOUNT, "folder": BIG[0]}))
    assert "thrown" not in big, big
    token = big["reply"]["token"]
    assert big["reply"]["ok"] is True and len(token) == 32 and all(c in "0123456789abcdef" for c in token), big["reply"]
    first = big["first"]
    assert first["status"] == 200 and first["type"] == "application/json; charset=utf-8", \
        {k: v for k, v in first.items() if k != "text"}
    want = compact(expected(BIG[0], BIG[2]))
    assert len(want.encode()) > 3_000_000
    assert first["text"] == want, "the fetched answer differs from the stored rows"
    assert big["reply"]["length"] == len(want.encode()), big["reply"]
    assert "error" in big["again"], "the token served a second time"
    assert "error" in big["madeUp"], "a made-up token was served"


def check_errors(p):
    # Errors keep their records: the core's {kind, message}, and the shell's own texts.
    cases = [
        ("open_url", {"url": "ftp://exempel.se"}, {"kind": "input", "message": "Länken kan inte öppnas."}),
        ("list_messages", {"account": ACCOUNT}, None),
        ("finns_inte", {}, "Command finns_inte not found"),
    ]
    for cmd, args, want in cases:
        got = invoke(p.d, cmd, args)
        assert got["ok"] is False, (cmd, got)
        if want is None:
            assert isinstance(got["error"], str) and "folder" in got["error"], (cmd, got)
        else:
            assert got["error"] == want, (cmd, got)


def main():
    opts = page_test_options()
    if opts is None:
        return 1
    p = Page(opts)
    ok = False
    try:
        run_steps([
            ("a store with a short and a long folder",
             lambda: p.start_on_store(custom_account(ACCOUNT, "Brygga"), "lösenord", fill, BIG[0])),
            ("both answers arrive as stored", lambda: check_answers(p)),
            ("errors keep their records", lambda: check_errors(p)),
        ])
        p.end()
        ok = True
    finally:
        p.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
