// Content of the META page: tree name to the page id of that tree's root.
#pragma once

#include <dravo/ivec.hpp>
#include <dravo/types.hpp>
#include <map>
#include <optional>
#include <string>

namespace dravo {

inline constexpr std::string_view kDefaultTreeName = "__dravo__default";

struct Meta {
  // Ordered bytewise by name, which is also the order the META body is written in.
  std::map<IVec, PageId> inner;

  std::optional<PageId> get_root(const IVec& name) const {
    auto it = inner.find(name);
    if (it == inner.end()) return std::nullopt;
    return it->second;
  }
  void set_root(IVec name, PageId root) { inner.insert_or_assign(std::move(name), root); }

  friend bool operator==(const Meta&, const Meta&) = default;

  // Names print as byte lists: "Meta { inner: {[97]: 3} }".
  std::string debug() const;
};

}  // namespace dravo
