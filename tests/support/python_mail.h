#pragma once
// Python's email package (/usr/bin/python3) as an independent reader of messages we write.
#include <nlohmann/json.hpp>
#include <string>

namespace vrel::test {

// What tests/support/parse_mail.py reports for the message: headers, text, html, attachments
// (bytes base64-decoded back; an attached message described the same way under "message"),
// structure. Throws when Python cannot run.
nlohmann::json python_parse_mail(const std::string& raw);

// Replaces the Date and Message-ID values and every boundary by fixed words, for golden files.
std::string mask_volatile(const std::string& raw);

}  // namespace vrel::test
