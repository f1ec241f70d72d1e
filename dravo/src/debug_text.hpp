// The engine's debug texts quote strings the way every debug text of the program does.
#pragma once

#include "logging/debug_text.hpp"

namespace dravo {

using logging::debug_quoted;

}  // namespace dravo
