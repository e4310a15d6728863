// Errors as values: an operation that can fail returns what went wrong.
#pragma once

#include <string>
#include <utility>

namespace infra {

/// The outcome of an operation: success, or a failure with its text.
/// Converts to true when it holds a failure, so `if (auto err = op()) ...` reads naturally.
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    bool failed_ = false;
};

}  // namespace infra
