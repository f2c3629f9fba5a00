// Every service and own check the program knows, each by the descriptor at the end of its own file.
// Constant data: safe to read at any time, static initialisation included.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "providers/descriptor.hpp"

namespace tarvelo::providers {

// The services in ascending order of kind, as the catalog lists them.
std::span<const Descriptor* const> services();
// The own checks: http, tls, domain, tcp, dns.
std::span<const CheckDescriptor* const> checks();

// Exact, case-sensitive look-ups; null when no descriptor has the word.
const Descriptor* service(std::string_view kind);
const CheckDescriptor* check(std::string_view kind);

// Every base address of every descriptor, services first, each once.
std::vector<Address> addresses();
// The address of that name; null when no descriptor has it.
const Address* address(std::string_view name);

// The reuse age of an ok result of this kind, in seconds; 0 for a word nobody knows.
uint64_t reuse_secs(std::string_view kind);

}  // namespace tarvelo::providers
