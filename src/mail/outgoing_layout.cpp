#include "accounts/address.h"
#include "mail/mime_write.h"
#include "mail/outgoing.h"

namespace vrel {

namespace {

std::string address_list(const std::vector<MailboxText>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += format_mailbox(list[i].name, list[i].address);
  }
  return out;
}

void append_text_part(std::string& out, std::string_view content_type, std::string_view text,
                      bool last_in_message = false) {
  std::string body = to_crlf(text);
  // A lone part runs to the end of the message: its final line break is its own.
  if (last_in_message && body.size() >= 2 && body.ends_with("\r\n")) body.resize(body.size() - 2);
  const TransferEncoding e = text_encoding(body);
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Transfer-Encoding: ";
  out += encoding_name(e);
  out += "\r\n\r\n";
  append_encoded(out, body, e);
}

void append_part(std::string& out, const std::string& name, std::string_view type, std::string_view bytes,
                 TransferEncoding e) {
  out += "Content-Disposition: attachment";
  out += filename_parameter(name);
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Transfer-Encoding: ";
  out += encoding_name(e);
  out += "\r\n\r\n";
  append_encoded(out, bytes, e);
}

void append_attachment_part(std::string& out, const OutgoingAttachment& a) {
  const std::string type = writable_mime_type(a.mime);
  if (is_message_type(type)) {
    // A message travels as lines of its own; one that cannot (a line over 998 octets, a NUL)
    // goes as a file under its own name, which every reader can still open and save.
    const std::string lines = to_crlf(a.bytes);
    if (auto e = message_part_encoding(lines)) return append_part(out, a.name, type, lines, *e);
    return append_part(out, a.name, "application/octet-stream", a.bytes, TransferEncoding::Base64);
  }
  append_part(out, a.name, type, a.bytes, attachment_encoding(a.bytes));
}

void append_alternative_body(std::string& out, const MessageLayout& m, const std::string& boundary) {
  out += "--" + boundary + "\r\n";
  append_text_part(out, "text/plain; charset=utf-8", m.text);
  out += "--" + boundary + "\r\n";
  append_text_part(out, "text/html; charset=utf-8", wrap_html_body(*m.html));
  out += "--" + boundary + "--\r\n";
}

std::string multipart_type(std::string_view sub, const std::string& boundary) {
  return "multipart/" + std::string(sub) + ";\r\n boundary=\"" + boundary + "\"";
}

}  // namespace

std::string wrap_html_body(std::string_view html) {
  std::string out;
  out.reserve(html_body_prefix.size() + html.size() + html_body_suffix.size());
  out += html_body_prefix;
  out += html;
  out += html_body_suffix;
  return out;
}

Result<std::string> write_message(const MessageLayout& m) {
  // Addresses go into the headers as they are: the address rule keeps out whatever would end a
  // header or break the angle brackets.
  if (!is_mail_address(m.from.address)) return build_error_record("ogiltig avsändaradress");
  for (const auto* list : {&m.to, &m.cc})
    for (const auto& r : *list)
      if (!is_mail_address(r.address)) return build_error_record("ogiltig mottagaradress");

  size_t total = 4096 + m.text.size() * 2 + (m.html ? m.html->size() * 2 : 0);
  for (const auto& a : m.attachments) total += a.bytes.size() / 57 * 78 + 512;
  std::string out;
  out.reserve(total);

  append_folded_header(out, "From", format_mailbox(m.from.name, m.from.address));
  append_folded_header(out, "Subject", unstructured_header_value("Subject", m.subject));
  append_folded_header(out, "Date", rfc5322_date(m.date));
  append_folded_header(out, "Message-ID", m.message_id);
  append_folded_header(out, "User-Agent", "Vrel");
  if (!m.to.empty()) append_folded_header(out, "To", address_list(m.to));
  if (!m.cc.empty()) append_folded_header(out, "Cc", address_list(m.cc));
  // Threading headers are taken from a received message; one with a word too long for a line
  // is left out rather than break the message.
  if (!m.in_reply_to.empty() && folds_within_limit("In-Reply-To", header_safe(m.in_reply_to)) &&
      folds_within_limit("References", header_safe(m.references))) {
    append_folded_header(out, "In-Reply-To", header_safe(m.in_reply_to));
    append_folded_header(out, "References", header_safe(m.references));
  }
  out += "MIME-Version: 1.0\r\n";

  if (m.attachments.empty() && !m.html) {
    append_text_part(out, "text/plain; charset=utf-8", m.text, true);
    return out;
  }
  if (m.attachments.empty()) {
    const std::string b = mime_boundary();
    out += "Content-Type: " + multipart_type("alternative", b) + "\r\n\r\n";
    append_alternative_body(out, m, b);
    return out;
  }
  const std::string mixed = mime_boundary();
  out += "Content-Type: " + multipart_type("mixed", mixed) + "\r\n\r\n";
  out += "--" + mixed + "\r\n";
  if (m.html) {
    const std::string alt = mime_boundary();
    out += "Content-Type: " + multipart_type("alternative", alt) + "\r\n\r\n";
    append_alternative_body(out, m, alt);
  } else {
    append_text_part(out, "text/plain; charset=utf-8", m.text);
  }
  for (const auto& a : m.attachments) {
    out += "--" + mixed + "\r\n";
    append_attachment_part(out, a);
  }
  out += "--" + mixed + "--\r\n";
  return out;
}

}  // namespace vrel
