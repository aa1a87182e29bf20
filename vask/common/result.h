// Result<T, E>: a value or an error, for operations whose failures are ordinary outcomes (decoders, parsers,
// protocol steps). Build a failure with `Err{e}` (or `fail(e)`): `return fail(DecodeError::EndOfData);`.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vask::common {

// The error wrapper that Result converts from; it carries the error but not the value type.
template <class E>
struct Err {
    E error;
};

// Decays the argument's type, so a std::string yields Err<std::string> and a string literal yields
// Err<const char*>.
template <class E>
Err<std::decay_t<E>> fail(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Implicit, so a function returning Result can return a plain T.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Accepts any Err<F> whose F can construct E, so a different error type converts on return.
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The assert acts only in debug builds; otherwise std::get throws std::bad_variant_access on
    // the wrong alternative.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // A default-constructed Result<void, E> is success, so `return {};` reports success.
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Err<F> e) : error_(E(std::move(e.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    E& error() & { assert(!ok()); return *error_; }
    const E& error() const& { assert(!ok()); return *error_; }
    E&& error() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace vask::common
