// Errors are values: an operation gives its result or one line of English meant for the user, with the
// cause behind it for code that must tell failures apart (never by searching the text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tarvelo {

enum class Cause : uint8_t {
    Other,          // anything not met in a request to a service (a keyring error, a file...)
    Configuration,  // found before any request: a missing parameter, an unknown kind, a refused host
    Unreachable,    // no reply status arrived
    TimedOut,       // no reply status arrived within the time limit
    Rejected,       // 401
    Forbidden,      // 403
    NotFound,       // 404
    RateLimited,    // 429
    HttpStatus,     // any other status outside 200 to 299
    Unreadable,     // a 2xx reply whose body broke off, was too large or didn't decode
};

struct Error {
    std::string message;
    Cause cause = Cause::Other;
    long status = 0;  // the reply's HTTP status, when one arrived
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}
inline Error fail(Cause cause, std::string message, long status = 0) {
    return Error{std::move(message), cause, status};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(state_).message; }
    // The whole error, cause included: what a caller passes on.
    const Error& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.message; }
    const Error& failure() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace tarvelo
