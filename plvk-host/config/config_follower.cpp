#include "plvk-host/config/config_follower.h"

#include <utility>

namespace plvk {

ConfigFollower::ConfigFollower(std::unique_ptr<Work> work) : work_(std::move(work)) {}

ConfigFollower::~ConfigFollower() {
    // A stop that fails at the end changes nothing: the loop runs no more.
    try {
        work_->Stop();
    } catch (...) {
    }
}

void ConfigFollower::Follow() {
    work_->Follow();
}

void ConfigFollower::Stop() {
    work_->Stop();
}

}  // namespace plvk
