#!/usr/bin/python3
"""Reads one message (bytes) from the file named by argv[1] with Python's email package and
prints what a reader sees as JSON: headers (decoded), the plain and HTML bodies and the
attachments (name, type, base64 of the decoded bytes; an attached message is described the
same way under "message"). An independent reader for the tests."""
import base64
import email
import email.policy
import json
import sys


def describe(msg):
    out = {"headers": [[k, str(v)] for k, v in msg.items()], "defects": [str(d) for d in msg.defects]}
    plain = msg.get_body(("plain",))
    html = msg.get_body(("html",))
    out["text"] = plain.get_content() if plain is not None else None
    out["html"] = html.get_content() if html is not None else None
    out["text_cte"] = plain["Content-Transfer-Encoding"] if plain is not None else None
    atts = []
    for part in msg.iter_attachments():
        att = {"name": part.get_filename(), "type": part.get_content_type(),
               "cte": str(part["Content-Transfer-Encoding"])}
        if part.get_content_type() == "message/rfc822" and part.is_multipart():
            att["message"] = describe(part.get_payload(0))
            data = b""
        else:
            data = part.get_payload(decode=True) or b""
        att["bytes"] = base64.b64encode(data).decode("ascii")
        atts.append(att)
        out.setdefault("part_defects", []).extend(str(d) for d in part.defects)
    out["attachments"] = atts
    out["structure"] = [p.get_content_type() for p in msg.walk()]
    return out


with open(sys.argv[1], "rb") as f:
    print(json.dumps(describe(email.message_from_bytes(f.read(), policy=email.policy.default))))
