// The value-or-error type every operation of the account side answers with.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel::api {

// The value of an operation that succeeded but answers nothing.
struct Done {
  bool operator==(const Done&) const = default;
};

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// A value or an error; the error side is built with fail().
template <class T, class E>
class Result {
 public:
  // An empty result holds a default error, never a value nobody produced (the runtime's futures
  // need a default).
  Result() requires std::is_default_constructible_v<E> : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace vantrel::api
