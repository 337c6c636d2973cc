#!/usr/bin/python3
"""A long list in the real program: a folder of 3,000 stored messages (the account's server is
out of reach, so nothing changes the rows). Only the rows near the view are drawn; the test
checks that every row is still there in its place, that the view is never left blank while
scrolling, resizing or changing the text size, that a click opens the row under the pointer and
keeps the scroll position, and that Tab walks from row to row past the drawn part, also from
its last drawn row before any scroll, and keeps its row when the list is drawn anew.
Screenshots go to --out at 1320 x 860 and 1000 x 620.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_mail_test import Page, run_steps  # noqa: E402
from page_support import custom_account, fill_stored_folder, page_test_options, run_page_test, wait_for  # noqa: E402

ACCOUNT = "lang@example.test"
FOLDER = "u:Lång"
COUNT = 3000

# Whether the drawn rows cover the list's visible height (a blank spacer in view is a fault),
# unless the view has reached the end of the list.
COVERED_JS = """
const list = document.getElementById('list');
const box = list.getBoundingClientRect();
const rows = Array.from(list.querySelectorAll('.msg-row'));
let y = box.top + 8;
for (const r of rows.map(e => e.getBoundingClientRect())) {
  if (r.bottom <= y) continue;
  if (r.top > y + 8) break;
  y = r.bottom;
}
const last = rows[rows.length - 1];
return {covered: y >= box.bottom - 8 || (!!last && last.getAttribute('aria-posinset') === last.getAttribute('aria-setsize')
          && last.getBoundingClientRect().bottom < box.bottom),
        drawn: rows.length, top: list.scrollTop};
"""

# Scrolls the list as a user does and waits for the page to have seen the scroll event.
SCROLL_JS = """
const [to, done] = arguments;
const list = document.getElementById('list');
const settled = () => requestAnimationFrame(() => setTimeout(() => done(list.scrollTop), 0));
const at = list.scrollTop;
list.addEventListener('scroll', settled, {once: true});
list.scrollTop = to;
if (list.scrollTop === at) { list.removeEventListener('scroll', settled); settled(); }
"""


def check_covered(p, where):
    got = p.js(COVERED_JS)
    assert got["covered"], f"{where}: blank rows in view {got}"
    assert got["drawn"] < 80, f"{where}: {got['drawn']} rows drawn"
    return got


def scroll_to(p, top):
    return p.js_async(SCROLL_JS, top)


def top_row(p):
    """The place (1-based) and uid of the first row whose middle is inside the view."""
    return p.js("const list = document.getElementById('list'); const b = list.getBoundingClientRect();"
                "const r = Array.from(list.querySelectorAll('.msg-row')).find(e => {"
                "  const q = e.getBoundingClientRect(); return (q.top + q.bottom) / 2 > b.top; });"
                "return [+r.getAttribute('aria-posinset'), +r.dataset.uid];")


def open_folder(p):
    p.wait_idle()
    p.click(f'#folders .folder[data-folder="{FOLDER}"]')
    wait_for("the folder opened", lambda: p.js("return S.folder") == FOLDER)
    p.wait_idle()
    assert p.js("return S.messages.length") == COUNT
    first = p.js("const r = document.querySelector('#list .msg-row');"
                 "return [r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize'), r.querySelector('.subj').textContent]")
    assert first == ["1", str(COUNT), f"Ämne nummer {COUNT} tag{COUNT % 100}x"], first
    check_covered(p, "opened")
    # Every row has its place, newest first, each drawn once as the list is scrolled through.
    rows = p.rows()
    assert [r["uid"] for r in rows] == list(range(COUNT, 0, -1))
    assert rows[COUNT - 7]["subj"] == "Ämne nummer 7 tag7x" and rows[COUNT - 3]["unread"] is False


def check_scrolling(p):
    # The scroll range is that of the whole list, and every part of it shows its rows.
    height = p.js("return document.getElementById('list').scrollHeight")
    stride = p.js("return rowStride")
    assert abs(height - COUNT * stride) < 200, (height, stride)
    for frac in (0.5, 0.9999, 0.25, 0.0):
        top = scroll_to(p, int(height * frac))
        check_covered(p, f"scrolled to {top}")
        pos, _ = top_row(p)
        assert abs(pos - (1 + top / stride)) <= 2, (pos, top, stride)
    # The end of the list: its oldest row.
    scroll_to(p, height)
    assert p.js("return document.querySelector('#list .msg-row:last-of-type').getAttribute('aria-posinset')") == str(COUNT)
    # Near the end the page asks the server for older mail; it is out of reach and says so.
    p.wait_idle()


def check_open_keeps_place(p):
    top = scroll_to(p, 1500 * p.js("return rowStride"))
    pos, uid = top_row(p)
    p.click(f'#list .msg-row[data-uid="{uid}"]')
    wait_for("the row to be open", lambda: p.js("return S.selectedUid") == uid)
    wait_for("the reading pane", lambda: p.js("return S.mode") in ("read", "error"), timeout=60)
    # The list was drawn anew for the selection; the view stays where it was.
    assert abs(p.js("return document.getElementById('list').scrollTop") - top) < 1
    assert top_row(p) == [pos, uid]
    assert p.js(f"return document.querySelector('#list .msg-row[data-uid=\"{uid}\"]').classList.contains('selected')")
    check_covered(p, "after opening")
    p.screenshot("long-list")


FOCUSED_JS = ("const a = document.activeElement; return [a.classList.contains('msg-row'), +a.getAttribute('aria-posinset'),"
              "a.getBoundingClientRect().bottom <= document.getElementById('list').getBoundingClientRect().bottom + 1]")


def press_tab(p, backwards=False):
    """Tab to whatever has the focus, as the keyboard does (no element is named, so a row that is
    drawn anew meanwhile cannot go stale under the test)."""
    keys = [{"type": "keyDown", "value": "\ue008"}] if backwards else []
    keys += [{"type": "keyDown", "value": "\ue004"}, {"type": "keyUp", "value": "\ue004"}]
    if backwards:
        keys.append({"type": "keyUp", "value": "\ue008"})
    p.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
    p.d.s("DELETE", "/actions")


def check_tab_walk(p):
    pos, uid = top_row(p)
    p.js(f"document.querySelector('#list .msg-row[data-uid=\"{uid}\"]').focus()")
    for _ in range(25):
        press_tab(p)
    got = p.js(FOCUSED_JS)
    assert got == [True, pos + 25, True], (got, pos)
    check_covered(p, "after Tab")


def check_tab_at_the_drawn_edge(p):
    """Tab from the last drawn row before any scroll has moved the window (a key held down, a busy
    machine): the next row is drawn and takes the focus; Shift+Tab likewise from the first."""
    last = p.js("const r = document.querySelectorAll('#list .msg-row'); const e = r[r.length - 1];"
                "e.focus({preventScroll: true}); return +e.getAttribute('aria-posinset')")
    press_tab(p)
    assert p.js(FOCUSED_JS)[:2] == [True, last + 1]
    scroll_to(p, 1200 * p.js("return rowStride"))
    first = p.js("const e = document.querySelector('#list .msg-row');"
                 "e.focus({preventScroll: true}); return +e.getAttribute('aria-posinset')")
    assert first > 1
    press_tab(p, backwards=True)
    got = p.js(FOCUSED_JS)
    assert got[:2] == [True, first - 1], (got, first)


def check_redraw_keeps_focus(p):
    """New mail or a changed flag draws the list anew; the focused row keeps the focus."""
    pos, uid = top_row(p)
    p.js(f"document.querySelector('#list .msg-row[data-uid=\"{uid}\"]').focus()")
    p.js("renderList()")
    assert p.js("const a = document.activeElement; return a.classList.contains('msg-row') ? +a.dataset.uid : null") == uid
    press_tab(p)
    assert p.js(FOCUSED_JS)[:2] == [True, pos + 1]


def check_resize_and_text_size(p):
    pos, _ = top_row(p)
    for w, hgt in ((1000, 620), (1320, 860)):
        p.d.s("POST", "/window/rect", {"width": w, "height": hgt})
        wait_for("the window size", lambda: p.js("return innerWidth") == w)
        wait_for(f"rows in view at {w}x{hgt}", lambda: p.js(COVERED_JS)["covered"])
    before = p.js("return rowStride")
    p.click("#font-up")
    p.click("#font-up")
    wait_for("the rows measured at the larger text", lambda: p.js("return rowStride") > before + 5)
    check_covered(p, "larger text")
    # Scrolling on after the change lands on the rows the new height puts there.
    top = scroll_to(p, 2000 * p.js("return rowStride"))
    assert abs(top_row(p)[0] - 2001) <= 2, (top_row(p), top)
    check_covered(p, "larger text, scrolled")
    for _ in range(2):
        p.click("#font-down")
    check_covered(p, "normal text")


def main():
    opts = page_test_options()
    if opts is None:
        return 1
    p = Page(opts)
    ok = False
    try:
        def prepare():
            # With a password the unreachable server reads as no network, not as a login problem.
            p.start_on_store(custom_account(ACCOUNT, "Lång lista"), "lösenord",
                             lambda db: fill_stored_folder(db, ACCOUNT, FOLDER, "Lång", COUNT), FOLDER)

        run_steps([
            ("a folder of 3,000 stored messages", prepare),
            ("open it: every row in its place", lambda: open_folder(p)),
            ("scrolling", lambda: check_scrolling(p)),
            ("opening a row keeps the place", lambda: check_open_keeps_place(p)),
            ("Tab from row to row", lambda: check_tab_walk(p)),
            ("Tab at the edge of the drawn rows", lambda: check_tab_at_the_drawn_edge(p)),
            ("a redraw keeps the focused row", lambda: check_redraw_keeps_focus(p)),
            ("window size and text size", lambda: check_resize_and_text_size(p)),
        ])
        p.end()
        ok = True
    finally:
        p.finish(ok)
    return 0


if __name__ == "__main__":
    sys.exit(run_page_test(main))
