#!/usr/bin/python3
"""What a drawn pixel costs the web view, and what the mails of tests/page/pictures_page_test.py
take of it.

The real program against the test Dovecot (the mailbox user pictures1, seeded as that test
seeds it), with the web view's memory limit set by VREL_TEST_WEB_MEMORY_MB and measured every
second. For each run: a short mail opened and the page process's memory read once it has let go
of the mail before ("rest"); then the mail opened, every picture of its body scrolled into view,
and the memory read every quarter second from the click until 8 s after ("peak"): resident, and
private dirty memory with swap. For the photos, the cost a pixel is (peak - rest) / the pixels
drawn in the body.

  tests/support/with-services /usr/bin/python3 bench/page/pictures_bench.py --vrel build/src/vrel \\
      --wrapper tests/page/run-child.sh [--limit-mb 4096] [--runs 3] [--mail photos|tiles] [--photo 4000x3000]
      [--photos 9]

Needs a display and a session bus (run it inside tests/support/with-services).
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "page"))
import pictures_page_test as t  # noqa: E402
from page_mail_test import Mailbox, Page  # noqa: E402


def measure(p, subject):
    t.open_row(p, t.PLAIN)
    rest = t.settled_memory(p)
    # Read from the click on, also while the body is drawn: a process that meets its limit then
    # leaves its last reading.
    peak, stop = [(0, 0)], threading.Event()

    def sample():
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], t.web_memory_mb(p))
            except Exception:
                pass
            stop.wait(0.25)
    sampler = threading.Thread(target=sample)
    sampler.start()
    got, ended = {"drawn": 0, "all": 0}, None
    try:
        t.open_row(p, subject)
        got = p.js_async(t.DRAW_ALL_JS)
        t.hold(p, subject)
    except Exception as e:  # the page's process ended (the session with it): the watch tells how
        time.sleep(2)
        ended = f"{e!s:.120} / {p.watch.ends()}"
    finally:
        stop.set()
        sampler.join()
    return got, rest, peak[0], ended


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vrel", required=True)
    ap.add_argument("--wrapper", required=True)
    ap.add_argument("--limit-mb", type=int, default=4096)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mail", choices=("photos", "tiles"), default="photos")
    ap.add_argument("--photo", default="4000x3000", help="the photos' size, WxH")
    ap.add_argument("--photos", type=int, default=9, help="how many photos")
    opts = ap.parse_args()
    size = tuple(int(n) for n in opts.photo.split("x"))
    opts.binary, opts.out = opts.vrel, None
    host, port = os.environ["VREL_TEST_IMAP_HOST"], int(os.environ["VREL_TEST_IMAP_TLS_PORT"])
    mb = Mailbox(host, port, t.USER, t.PASSWORD, os.environ["VREL_TEST_CA_FILE"])
    t.seed(mb, photos=lambda when: t.photos_mail(when, size, opts.photos))
    subject = t.PHOTOS if opts.mail == "photos" else t.TILES
    pixels_each = size[0] * size[1]
    for run in range(opts.runs):
        p = Page(opts, env={"VREL_TEST_WEB_MEMORY_MB": str(opts.limit_mb), "VREL_TEST_WEB_MEMORY_POLL_S": "1"},
                 prefix="vrel-bench-pictures-")
        try:
            p.write_accounts([{"id": t.USER, "name": "Bilder", "email": t.USER, "provider": "custom",
                               "imap_host": host, "imap_port": port, "smtp_host": "127.0.0.1", "smtp_port": 465,
                               "color": "#3a8771", "signature": "", "username": t.USER}])
            Page.store_password(t.USER, t.PASSWORD)
            p.start()
            p.wait_idle()
            got, rest, peak, ended = measure(p, subject)
            line = (f"run {run + 1}: limit {opts.limit_mb} MB, {subject!r}: {got['drawn']} of {got['all']} drawn; "
                    f"rest {rest[0]:.0f} MB resident / {rest[1]:.0f} MB private, peak {peak[0]:.0f} / {peak[1]:.0f} MB")
            if opts.mail == "photos" and got["drawn"] and not ended:
                px = got["drawn"] * pixels_each
                line += (f"; {(peak[0] - rest[0]) * 2**20 / px:.1f} B/px resident, "
                         f"{(peak[1] - rest[1]) * 2**20 / px:.1f} B/px private")
            if ended:
                line += f"; ENDED: {ended}"
            print(line, flush=True)
        finally:
            p.finish(True)
    mb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
