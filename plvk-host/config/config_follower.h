// A service of the control loop that keeps to the configuration in force:
// it takes it at the start and after each reload, and does nothing once
// stopped. What it does lies behind it, in work of its own, so that its
// header names nothing of how.
#pragma once

#include <memory>

namespace plvk {

class ConfigFollower {
public:
    // What a follower does, on its loop.
    class Work {
    public:
        Work() = default;
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        virtual ~Work() = default;
        virtual void Follow() = 0;
        virtual void Stop() = 0;
    };

    ConfigFollower(const ConfigFollower&) = delete;
    ConfigFollower& operator=(const ConfigFollower&) = delete;
    // Stops the work before it goes, so that nothing it started finds it
    // half torn down.
    ~ConfigFollower();

    // At the start, and after each reload.
    void Follow();
    // Nothing from here on.
    void Stop();

protected:
    explicit ConfigFollower(std::unique_ptr<Work> work);

private:
    std::unique_ptr<Work> work_;
};

}  // namespace plvk
