#pragma once
#include <string>

#include "core/expected.h"

namespace vrel::updater {

// The updater's own description of a failure; the commands put it in parentheses after their
// Swedish sentence.
struct Failed {
  std::string text;
};
inline Failed fail(std::string text) { return {std::move(text)}; }

template <class T>
using Outcome = Expected<T, Failed>;
using Done = Expected<void, Failed>;

}  // namespace vrel::updater
