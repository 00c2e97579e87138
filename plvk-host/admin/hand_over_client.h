// The new host's side of a hand-over (plvk-host -x): before it listens, it
// asks the running host on that host's control socket for its listening
// sockets, and once it serves on them, tells it to stop accepting. Both
// steps block, within a deadline, before any loop runs.
#pragma once

#include <chrono>
#include <string>

#include "plvk-host/net/inherited_sockets.h"

namespace plvk {

class HandOverClient {
public:
    HandOverClient() = default;
    HandOverClient(const HandOverClient&) = delete;
    HandOverClient& operator=(const HandOverClient&) = delete;
    // Hangs up: a host that has not been told to stop serves on.
    ~HandOverClient();

    // Connects to path and takes the listening sockets; false with error
    // set. No host serving path is no failure: nothing is taken, and
    // Connected says so.
    bool Take(const std::string& path, std::string& error);
    bool Connected() const {
        return fd_ >= 0;
    }
    // What Take received, once.
    InheritedSockets TakeSockets();
    // The old host's answer to hand-over stop, its line end left off; false
    // when none came or it is an error.
    bool StopOld(std::string& answer);

    static constexpr std::chrono::seconds Deadline{10};

private:
    // The answer up to its empty line, with the descriptors that came with it.
    bool ReadAnswer(std::string& text, std::vector<int>& fds, std::string& error) const;

    int fd_ = -1;
    InheritedSockets sockets_;
};

}  // namespace plvk
