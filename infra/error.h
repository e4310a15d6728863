// Errors as values: an operation that can fail returns what went wrong. The one error shape of
// the process: `Error` for an operation without a value, `Result<T>` for one with a value.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace infra {

/// The outcome of an operation: success, or a failure with its text and, where the caller must
/// tell failures apart, a code of the failing layer's own (e.g. the step at which an HTTP
/// request failed). Neither it nor `Result` converts to bool: a test says which outcome it
/// means, `if (auto err = op(); err.failed())` or `if (r.ok())`.
class Error {
  public:
    Error() = default;
    explicit Error(std::string text, int code = 0)
        : text_(std::move(text)), code_(code), failed_(true) {}

    bool ok() const { return !failed_; }
    bool failed() const { return failed_; }
    const std::string& text() const { return text_; }
    int code() const { return code_; }

  private:
    std::string text_;
    int code_ = 0;
    bool failed_ = false;
};

/// A value, or the error that kept the operation from producing one.
template <class T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
    Result(Error err) : err_(std::move(err)) {}    // NOLINT: so does a failure

    bool ok() const { return value_.has_value(); }
    bool failed() const { return !value_.has_value(); }
    /// The failure; a success's is empty.
    const Error& error() const { return err_; }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    /// The value, or `fallback` on failure.
    T valueOr(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

  private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace infra
