// One visitor for std::visit out of several lambdas.
#pragma once

namespace vesko::sync {

template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace vesko::sync
