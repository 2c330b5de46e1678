// A value or a typed failure. Failures inside the libraries travel as data,
// never as exceptions; this is the one result type every module returns.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// Keeps an error in a type of its own, so the constructors of Expected can tell a failure from a
// value even when both have the same type or convert to each other.
template <class E>
struct Unexpected {
  E error;
};

// Decays the argument so the result owns its error: an lvalue is copied, an rvalue moved, and a
// string literal becomes a const char*. The error need not have the caller's type yet, because
// Expected converts it to its own E on return.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& value) : state_(std::in_place_index<0>, value) {}
  Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Lets a function return anything T can be built from. Expected itself is excluded so that
  // copies and moves keep to their own constructors, and T so that the two overloads above take
  // it.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Expected> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Expected(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  // The reference points into the expiring object, so it must be moved from or used before the
  // full expression ends.
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing here, so it is the empty optional: `return {};` reports success, and a
// stored error is the failure.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> failure) : error_(E(std::move(failure.error))) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  // Call only after has_value() gave false; on success there is no error to dereference.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace core

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

// Evaluates an Expected<void, E>-like expression; on failure returns its error.
#define ZV_TRY(expr)                                              \
  do {                                                            \
    auto&& zv_try_result_ = (expr);                               \
    if (!zv_try_result_) return ::core::fail(std::move(zv_try_result_).error()); \
  } while (0)

// Declares or assigns `lhs` from an Expected expression; on failure returns its error.
#define ZV_TRY_ASSIGN(lhs, expr) ZV_TRY_ASSIGN_IMPL(ZV_CONCAT(zv_try_, __LINE__), lhs, expr)
// Expands to three statements without a block, so that a variable declared in `lhs` stays visible
// to the code after it. For that reason it cannot be the body of an if without braces.
#define ZV_TRY_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                       \
  if (!tmp) return ::core::fail(std::move(tmp).error());   \
  lhs = std::move(tmp).value()
