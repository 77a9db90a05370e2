// Error values and their identity tests.
#include "base/error.h"

namespace orva {

Error Error::make(std::string message) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(message), {}});
    return e;
}

Error Error::wrapping(std::string message, std::vector<Error> causes) {
    Error e;
    std::vector<Error> kept;
    // Empty causes are dropped, but the result is an error even when none remain.
    for (auto& c : causes)
        if (c) kept.push_back(std::move(c));
    e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(kept)});
    return e;
}

const std::string& Error::message() const {
    static const std::string empty;
    return node_ ? node_->message : empty;
}

const std::vector<Error>& Error::causes() const {
    static const std::vector<Error> none;
    return node_ ? node_->causes : none;
}

bool is(const Error& err, const Error& target) {
    // No error matches only no error; past this line both sides are real errors.
    if (!err || !target) return !err && !target;
    if (err.same(target)) return true;
    // Searches depth first through nested causes, so a joined or wrapped error matches whatever
    // any of its parts matches.
    for (const auto& c : err.causes())
        if (is(c, target)) return true;
    return false;
}

Error wrap(const Error& cause, std::string_view context) {
    // Success passes through unchanged, so a result can be wrapped without testing it first.
    if (!cause) return cause;
    return Error::wrapping(std::string(context) + ": " + cause.message(), {cause});
}

Error join(std::vector<Error> errs) {
    std::vector<Error> kept;
    for (auto& e : errs)
        if (e) kept.push_back(std::move(e));
    if (kept.empty()) return {};
    // A lone error is returned as it is, without an extra layer. Two errors "a" and "b" give the
    // message "a\nb" with both as causes.
    if (kept.size() == 1) return kept.front();
    std::string msg;
    for (const auto& e : kept) {
        if (!msg.empty()) msg += '\n';
        msg += e.message();
    }
    return Error::wrapping(std::move(msg), std::move(kept));
}

}  // namespace orva
