/*
 * Prints the tree-name map on one line in its key order, so equal maps give equal text.
 */
#include "meta.hpp"

namespace dravo {

std::string Meta::debug() const {
  std::string out = "Meta { inner: {";
  bool first = true;
  for (const auto& [name, pid] : inner) {
    if (!first) out += ", ";
    first = false;
    out += name.debug();
    out += ": ";
    out += std::to_string(pid);
  }
  out += "} }";
  return out;
}

}  // namespace dravo
