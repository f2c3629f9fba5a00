// The JSON-like value of account and item parameters: null, boolean, unsigned or signed 64-bit
// integer, finite double, text, array, or a table that keeps its keys in insertion order.
#pragma once

#include <nlohmann/json.hpp>

namespace tarvelo {

using Value = nlohmann::ordered_json;
// An account's or item's parameters: always a Value holding an object (possibly empty).
using Extras = nlohmann::ordered_json;

inline Extras empty_extras() {
    return Extras::object();
}

}  // namespace tarvelo
