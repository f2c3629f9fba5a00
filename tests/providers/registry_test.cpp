/*
 * Checks the provider registry's static tables against the rules the rest of the program relies
 * on. Service kinds must be sorted, unique and distinct from check ids, and each lookup must
 * return the same descriptor. Each service must verify its token and either list remote items or
 * declare manual fields. Compile-time concepts prove which descriptor initializers build and which
 * do not. The remaining tests cross-check stored item parameters, verification fields, reuse ages,
 * and how Endpoints::at moves requested addresses while keeping their paths.
 */
#include "providers/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "providers/client.hpp"

namespace {

using namespace tarvelo::providers;
using tarvelo::Extras;

TEST(Registry, KindsAreUniqueAndInOrder) {
    ASSERT_EQ(services().size(), PROVIDERS.size());
    // Strictly ascending kinds already rule out duplicates among services. The set below catches a
    // service kind that clashes with a check id, since its size equals the sum only when no word
    // repeats.
    for (size_t i = 1; i < services().size(); ++i)
        EXPECT_LT(services()[i - 1]->info.kind, services()[i]->info.kind);
    std::set<std::string_view> words;
    for (const Descriptor* d : services()) words.insert(d->info.kind);
    for (const CheckDescriptor* c : checks()) words.insert(c->info.id);
    EXPECT_EQ(words.size(), services().size() + checks().size());
    for (const Descriptor* d : services()) {
        EXPECT_EQ(service(d->info.kind), d);
        // Every service verifies its token. A service that can't list its items has them typed by hand
        // on its own form; every other lists them in the picker.
        EXPECT_NE(d->verify, nullptr) << d->info.kind;
        // `list` is null exactly when manual_fields is non-empty.
        EXPECT_EQ(d->list == nullptr, !d->info.manual_fields.empty()) << d->info.kind;
    }
    for (const CheckDescriptor* c : checks()) EXPECT_EQ(check(c->info.id), c);
}

// What a descriptor must fill in is checked by the compiler: a required member left out, or a required
// function given as null, does not build (a null held in a constant: required_compile.cpp).
tarvelo::Result<Status> some_status(const HttpClient&, const tarvelo::config::Service&,
                                    const tarvelo::config::Account*) {
    // Only this signature matters, because it is what a descriptor's status member must accept.
    // The concepts below never call it.
    return Status{};
}
// A requires-expression holding an initializer is true only if that initializer compiles. This
// turns "this must not build" into facts that static_assert can check.
template <class Info>
concept row_with = requires {
    Info{.kind = "k", .name = "n", .description = "d", .item_subtitle = fixed_subtitle<"s">};
};
// This leaves item_subtitle out, which must fail to build.
template <class Info>
concept row_without_subtitle = requires {
    Info{.kind = "k", .name = "n", .description = "d"};
};
// This gives item_subtitle as nullptr, which must also fail.
template <class Info>
concept row_with_null_subtitle = requires {
    Info{.kind = "k", .name = "n", .description = "d", .item_subtitle = nullptr};
};
template <class Info>
concept row_without_kind = requires {
    Info{.name = "n", .description = "d", .item_subtitle = fixed_subtitle<"s">};
};
template <class D>
concept descriptor_with = requires {
    D{.info = {.kind = "k", .name = "n", .description = "d", .item_subtitle = fixed_subtitle<"s">},
      .status = some_status};
};
template <class D>
concept descriptor_without_status = requires {
    D{.info = {.kind = "k", .name = "n", .description = "d", .item_subtitle = fixed_subtitle<"s">}};
};
// Positional initialization with info alone, which must not build for CheckDescriptor.
template <class D>
concept check_without_branch = requires {
    D{.info = {"id", "n", "d", "default", {}, fixed_subtitle<"s">}};
};
static_assert(row_with<ProviderInfo> && descriptor_with<Descriptor>);
static_assert(!row_without_subtitle<ProviderInfo> && !row_with_null_subtitle<ProviderInfo>);
static_assert(!row_without_kind<ProviderInfo>);
static_assert(!descriptor_without_status<Descriptor> && !check_without_branch<CheckDescriptor>);

// The check is true only for a Param with that key whose value is taken from the item itself
// (From::Item).
bool is_param(const Descriptor& d, const std::string& key) {
    for (const Param& p : d.params)
        if (p.key == key && p.from == Param::From::Item) return true;
    return false;
}

// What a picked remote item stores is what the status fetch reads back.
TEST(Registry, PickedItemsStoreStatusParameters) {
    // One remote item has all four fields and the other only id and name, so both the filled and
    // the empty optional paths are exercised.
    const RemoteItem remotes[] = {{"r1", "Name", "s1", "detail"},
                                  {"events", "Events", std::nullopt, std::nullopt}};
    const Extras options = Extras::parse(R"({"minutes": 60})");
    for (const Descriptor* d : services()) {
        const std::string_view kind = d->info.kind;
        for (const RemoteItem& remote : remotes) {
            const Extras stored = d->info.remote_item_params(remote, options);
            ASSERT_TRUE(stored.is_object()) << kind;
            for (const auto& [key, value] : stored.items()) {
                if (key == "metric" && (kind == "postmark" || kind == "resend"))
                    continue;  // nothing reads it
                EXPECT_TRUE(is_param(*d, key)) << kind << " stores " << key;
            }
        }
    }
}

TEST(Registry, VerificationFieldsAreOnTheConnectForm) {
    for (const Descriptor* d : services()) {
        for (std::string_view key : d->verify_fields) {
            if (d->info.kind == "posthog" && key == "host") continue;  // its Region form supplies it
            bool on_form = false;
            for (const FieldSpec& f : d->info.account_form.fields) on_form = on_form || f.key == key;
            EXPECT_TRUE(on_form) << d->info.kind << " verifies " << key;
        }
    }
}

TEST(Registry, ReuseAges) {
    std::set<std::string_view> five_minutes;
    for (const Descriptor* d : services()) {
        // Each service's reuse age is either 300 or 0.
        if (d->reuse_secs == 300)
            five_minutes.insert(d->info.kind);
        else
            EXPECT_EQ(d->reuse_secs, 0u) << d->info.kind;
    }
    EXPECT_EQ(five_minutes,
              (std::set<std::string_view>{"appstore", "eas", "googleplay", "postmark", "resend"}));
    // Checks are looked up by kind. An unknown kind such as "nothing" also gives 0.
    EXPECT_EQ(reuse_secs("tls"), 3'600u);
    EXPECT_EQ(reuse_secs("domain"), 21'600u);
    for (const char* kind : {"http", "tcp", "dns", "github", "nothing"})
        EXPECT_EQ(reuse_secs(kind), 0u) << kind;
}

// Every address a request goes to is moved, so no test can reach the real service.
TEST(Registry, EndpointsAtMovesEveryRequestedAddress) {
    // Every requested address must be moved onto this local origin.
    const std::string origin = "http://127.0.0.1:9";
    const Endpoints defaults;
    const Endpoints moved = Endpoints::at(origin);
    std::set<std::string_view> names;
    for (const Address& a : addresses()) {
        EXPECT_TRUE(names.insert(a.name).second) << a.name << " listed twice";
        ASSERT_NE(address(a.name), nullptr) << a.name;
        EXPECT_EQ(address(a.name)->url, a.url) << a.name;
        const std::string before = defaults.of(a);
        const std::string after = moved.of(a);
        EXPECT_EQ(before, a.url) << a.name;
        EXPECT_TRUE(before.starts_with("https://")) << a.name;
        if (a.use == Address::Requested) {
            EXPECT_TRUE(after.starts_with(origin)) << a.name << ": " << after;
            EXPECT_EQ(
                after.substr(origin.size()),
                before.substr(before.find('/', 8) == std::string::npos ? before.size() : before.find('/', 8)))
                << a.name;
        } else {
            // Addresses that are not requested keep their default URL.
            EXPECT_EQ(after, before) << a.name;
        }
    }
    // An unknown name has no address.
    EXPECT_EQ(address("nothing"), nullptr);
}

}  // namespace
