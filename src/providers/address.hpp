// One base address of a service or own check, named by the descriptor that uses it.
#pragma once

#include <string_view>

namespace tarvelo::providers {

// API addresses include their version path; request paths are appended to them. Link-only addresses
// are the web pages that item links point into.
struct Address {
    enum Use : bool {
        Requested,  // requests go there: Endpoints::at moves it
        LinkOnly,   // only forms links into the service's web pages
    };
    std::string_view name;  // unique among all descriptors' addresses
    std::string_view url;   // the real service's address
    Use use;
};

}  // namespace tarvelo::providers
