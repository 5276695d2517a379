#pragma once
// One visitor from several lambdas, for std::visit over a core's outputs: an
// alternative that no lambda takes doesn't compile, so none is dropped.
namespace base {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;  // clang 16 deduces no aggregate arguments

}  // namespace base
