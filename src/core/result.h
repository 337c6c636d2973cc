#pragma once
#include "core/app_error.h"
#include "core/expected.h"

namespace vrel {

// A value or an AppError. Errors are values here: nothing throws across threads.
template <class T>
using Result = Expected<T, AppError>;

using Status = Result<void>;

}  // namespace vrel
