// What the two GraphQL services share: the request body and the rules by which a reply envelope becomes
// its data or one line of text. Each service keeps its own exchange (headers, sender, failure texts).
//
//   auto request = providers::Request::post(url).json(graphql::body(kQuery, {{"id", id}}));
//   auto reply = providers::send_json<providers::GqlReply<Data>>(client, std::move(request), "Expo");
//   if (!reply) return reply.failure();
//   return graphql::unwrap(std::move(*reply), "Expo", graphql::Message::Whole);
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/value.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"

namespace tarvelo::providers::graphql {

// The request body: `query`, then `variables` ({} when the query has none). Request::json writes it
// compact.
Value body(std::string_view query, Value variables = Value::object());

// How much of a service's error message goes into the text. A status row is one line; the connect
// screen shows the whole message.
enum class Message : bool { Whole, FirstLine };

// "{name}: {message}" for the first error.
std::string error_text(std::string_view name, std::string_view message, Message lines);

// The envelope rules: the first error wins over any data ("{name}: {message}"), then no data is
// "{name} returned no data"; an empty error list is no error.
template <class Data, class Failure>
Result<Data> unwrap(GqlReply<Data, Failure>&& reply, std::string_view name, Message lines) {
    if (reply.errors && !reply.errors->empty())
        return fail(error_text(name, reply.errors->front().message, lines));
    if (!reply.data) return fail(fmt::format("{} returned no data", name));
    return std::move(*reply.data);
}

// A 2xx body read as the envelope of Data: a body that doesn't decode is "unexpected {name} response".
template <class Data, class Failure = GqlError>
Result<Data> read(std::string_view body, std::string_view name, Message lines) {
    auto reply = decode::parse<GqlReply<Data, Failure>>(body);
    if (!reply) return fail(Cause::Unreadable, unexpected_text(name));
    return unwrap(std::move(*reply), name, lines);
}

}  // namespace tarvelo::providers::graphql
