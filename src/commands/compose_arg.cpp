#include "commands/compose_arg.h"

namespace vrel {

Compose read_compose_argument(const Args& args) {
  auto c = compose_from_value(args.value("compose"));
  if (!c) args.fail("compose", c.error());
  return std::move(c).value();
}

}  // namespace vrel
