/*
 * Builds the JSON body of a GraphQL request and formats a service's error message as "{name}:
 * {message}", cut to its first line when asked.
 */
#include "providers/graphql.hpp"

#include "providers/service.hpp"

namespace tarvelo::providers::graphql {

Value body(std::string_view query, Value variables) {
    Value b = Value::object();
    b["query"] = query;
    b["variables"] = variables.is_object() ? std::move(variables) : Value::object();
    return b;
}

std::string error_text(std::string_view name, std::string_view message, Message lines) {
    if (lines == Message::FirstLine) return fmt::format("{}: {}", name, first_line(message));
    return fmt::format("{}: {}", name, message);
}

}  // namespace tarvelo::providers::graphql
