// Errors as values: a message, an optional wrapped cause and an identity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orva {

// An error value. A default-constructed Error is "no error". Copies share one
// identity, so a fixed error value defined once compares equal to itself however
// often it is passed around or wrapped.
class Error {
public:
    Error() = default;

    // A new error with its own identity.
    static Error make(std::string message);
    // A new error whose text is `message` and which wraps `causes` (Go's %w).
    static Error wrapping(std::string message, std::vector<Error> causes);

    explicit operator bool() const { return node_ != nullptr; }
    bool ok() const { return node_ == nullptr; }

    // The full text; empty for "no error".
    const std::string& message() const;
    // The errors this one wraps directly.
    const std::vector<Error>& causes() const;

    // Identity comparison: true only for copies of the same error value.
    bool same(const Error& other) const { return node_ == other.node_; }
    friend bool operator==(const Error& a, const Error& b) { return a.same(b); }
    friend bool operator!=(const Error& a, const Error& b) { return !a.same(b); }

private:
    struct Node {
        std::string message;
        std::vector<Error> causes;
    };
    std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it, at any depth.
bool is(const Error& err, const Error& target);

// "context: cause", keeping the cause recognisable.
Error wrap(const Error& cause, std::string_view context);

// A plain error from a fmt format.
template <typename... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
    return Error::make(fmt::format(f, std::forward<A>(args)...));
}

// An error whose text is formatted and which wraps `cause`; the format's text is
// the whole message, so put the cause's text in with "{}" where "%w" stands.
template <typename... A>
Error wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
    return Error::wrapping(fmt::format(f, std::forward<A>(args)...), {cause});
}

// Several errors as one, each on its own line; is() finds any of them.
// Empty entries are dropped; one error is returned as it is.
Error join(std::vector<Error> errs);

// A value or an error.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
    Result(Error err) : err_(std::move(err)) {}             // NOLINT: implicit by design

    bool ok() const { return err_.ok(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace orva

template <>
struct fmt::formatter<orva::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const orva::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : std::string_view(e.message()), ctx);
    }
};
