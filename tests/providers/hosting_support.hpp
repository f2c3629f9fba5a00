// What the Vercel, Netlify and Render tests share: replacing members of a reply fixture for a case
// and the failure texts of the shared request helper.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/value.hpp"
#include "fixture_support.hpp"
#include "support/http_server.hpp"

namespace tarvelo::testing {

// `members` (JSON members without the braces) replace or add keys of `object`; a null stays a null.
inline Value with_members(Value object, const std::string& members) {
    if (!members.empty()) object.update(Value::parse("{" + members + "}"));
    return object;
}

// A status that arrives instead of a reply, and the text the shared helper makes of it for `name`.
struct FailureCase {
    Reply reply;
    std::string text;
};

inline std::vector<FailureCase> failure_cases(const std::string& name, const std::string& undecodable) {
    return {
        {Reply::with_status(401), name + " rejected the credentials"},
        {Reply::with_status(403), "the " + name + " credentials aren't allowed to read that"},
        {Reply::with_status(404), name + " doesn't know that, it may have been deleted"},
        {Reply::with_status(429), name + " is rate limiting tarvelo"},
        {Reply::with_status(502), name + " API 502"},
        {Reply::json(undecodable), "unexpected " + name + " response"},
        {Reply::json("not json"), "unexpected " + name + " response"},
        {Reply::with_status(200).close_before_reply(), name + " unreachable"},
    };
}

}  // namespace tarvelo::testing
