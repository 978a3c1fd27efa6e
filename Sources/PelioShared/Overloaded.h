// A visitor made of several lambdas, one per alternative of a variant.
#pragma once

namespace pelio {

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace pelio
