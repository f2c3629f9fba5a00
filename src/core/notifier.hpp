// Desktop notices, as the poller sees them. The D-Bus implementation lives on the Qt side.
#pragma once

#include <string>

namespace tarvelo {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Sends one notice; a notice that can't be delivered is dropped silently.
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace tarvelo
