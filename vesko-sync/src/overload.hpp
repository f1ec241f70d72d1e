// One visitor out of several lambdas, for std::visit over the message variants.
#pragma once

namespace vesko::sync {

template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace vesko::sync
