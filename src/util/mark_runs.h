#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vrel {

// Text from mail may carry a run of a hundred thousand combining accents on one letter; the web
// view lays such a run out in time that grows with the square of its length and freezes the
// window. Every text handed to the page keeps at most this many marks after each base character
// (the limit of Unicode's Stream-Safe Text Format); ordinary accented text never comes near it.
inline constexpr size_t MARK_RUN_LIMIT = 30;

// True for a combining mark (general category Mn, Mc or Me) and for the few characters that join
// the one before them as a mark does (zero-width joiner and non-joiner, half-width sound marks,
// emoji modifiers, tags). The table is generated together with the page's (combining_marks_table.inc),
// so the core and the page count the same characters.
bool is_combining_mark(char32_t c);

// The text with every run of marks cut to its first MARK_RUN_LIMIT. Without a run to cut the
// answer is `text` itself and nothing is copied; otherwise it is a view of `scratch`, which the
// caller keeps alive while it uses the answer. Bytes that are not UTF-8 stay as they are and end
// a run, as the U+FFFD that stands for them later would.
std::string_view cut_mark_runs(std::string_view text, std::string& scratch);
std::string cut_mark_runs(std::string_view text);

}  // namespace vrel
