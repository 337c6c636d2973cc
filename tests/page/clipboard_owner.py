#!/usr/bin/python3
"""Owns the display's CLIPBOARD like a program the user copied from: reads a text file and
offers it as plain text and, with --html FILE, as text/html too (a copy from a web page carries
both). Prints "ready" once it owns the clipboard and serves it until it is ended (SIGTERM) or its
standard input closes (the test that started it has gone, however it ended).

GTK 3 through ctypes, so the tests need no Python bindings beyond the libraries the program
itself links.

  clipboard_owner.py TEXT_FILE [--html HTML_FILE]
"""
import ctypes
import os
import signal
import sys
import threading

gtk = ctypes.CDLL("libgtk-3.so.0")
gdk = ctypes.CDLL("libgdk-3.so.0")


class TargetEntry(ctypes.Structure):
    _fields_ = [("target", ctypes.c_char_p), ("flags", ctypes.c_uint), ("info", ctypes.c_uint)]


GetFunc = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p)
ClearFunc = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)

gtk.gtk_init_check.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
gtk.gtk_init_check.restype = ctypes.c_int
gdk.gdk_atom_intern.argtypes = [ctypes.c_char_p, ctypes.c_int]
gdk.gdk_atom_intern.restype = ctypes.c_void_p
gtk.gtk_clipboard_get.argtypes = [ctypes.c_void_p]
gtk.gtk_clipboard_get.restype = ctypes.c_void_p
gtk.gtk_clipboard_set_with_data.argtypes = [ctypes.c_void_p, ctypes.POINTER(TargetEntry), ctypes.c_uint,
                                            GetFunc, ClearFunc, ctypes.c_void_p]
gtk.gtk_clipboard_set_with_data.restype = ctypes.c_int
gtk.gtk_selection_data_set.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
gtk.gtk_selection_data_set_text.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
gtk.gtk_selection_data_set_text.restype = ctypes.c_int

TEXT, HTML = 1, 2


def main():
    args = sys.argv[1:]
    html = None
    if "--html" in args:
        i = args.index("--html")
        with open(args[i + 1], "rb") as f:
            html = f.read()
        del args[i:i + 2]
    with open(args[0], "rb") as f:
        text = f.read()
    if not gtk.gtk_init_check(None, None):
        print("no display", file=sys.stderr)
        return 1

    names = [(b"text/html", HTML)] if html is not None else []
    names += [(b"UTF8_STRING", TEXT), (b"text/plain;charset=utf-8", TEXT), (b"text/plain", TEXT),
              (b"STRING", TEXT), (b"TEXT", TEXT)]
    entries = (TargetEntry * len(names))(*[TargetEntry(n, 0, i) for n, i in names])

    def get(clipboard, selection, info, data):
        if info == HTML:
            gtk.gtk_selection_data_set(selection, gdk.gdk_atom_intern(b"text/html", 0), 8, html, len(html))
        else:
            gtk.gtk_selection_data_set_text(selection, text, len(text))

    def clear(clipboard, data):
        pass

    # Kept referenced for as long as GTK may call them.
    main.callbacks = (GetFunc(get), ClearFunc(clear))
    board = gtk.gtk_clipboard_get(gdk.gdk_atom_intern(b"CLIPBOARD", 0))
    if not gtk.gtk_clipboard_set_with_data(board, entries, len(names), *main.callbacks, None):
        print("the clipboard could not be taken", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("ready", flush=True)
    gtk.gtk_main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
