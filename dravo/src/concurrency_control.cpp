/*
 * Defines the accessor for the single record that operations enter.
 */
#include "concurrency_control.hpp"

#include "lazy.hpp"

namespace dravo {

DRAVO_LAZY_STATIC(ConcurrencyControl, concurrency_control)

}  // namespace dravo
