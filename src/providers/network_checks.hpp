// The TCP port and DNS record checks as the status fetch knows them (network.hpp holds the checks).
#pragma once

namespace tarvelo::providers {
struct CheckDescriptor;
}

namespace tarvelo::network {

extern const providers::CheckDescriptor TCP_CHECK;
extern const providers::CheckDescriptor DNS_CHECK;

}  // namespace tarvelo::network
