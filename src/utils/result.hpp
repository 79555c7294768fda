#pragma once
// A value or one plain error text: the way every fallible operation of the core reports.
#include <string>
#include <utility>
#include <variant>

namespace pelmo {

struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error.text)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(data_); }

private:
    std::variant<T, std::string> data_;
};

// Success without a value.
struct Unit {};

using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace pelmo

// Declares `var` from `expr` and returns its error from the enclosing function when it failed.
#define PELMO_TRY(var, expr)   \
    auto var = (expr);         \
    if (!var) return ::pelmo::make_error(var.error())
