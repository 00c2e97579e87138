// What a conversation needs of the server that accepted it.
#pragma once

#include <cstdint>
#include <string>

#include "zq_host.h"

namespace plvk {

class SessionHost {
public:
    // The module's entry point; read once, when a conversation begins.
    virtual ConnectorMainFunction Connector() const = 0;
    // What a conversation is labelled with when its own address is unknown.
    virtual const std::string& ListenerText() const = 0;
    // From any thread, once a conversation has ended and its socket is closed.
    virtual void SessionReleased(int32_t id) = 0;

protected:
    ~SessionHost() = default;
};

}  // namespace plvk
