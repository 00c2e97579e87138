// What the host tells the service manager that started it (systemd's
// Type=notify): ready, reloading, stopping, a status line and the watchdog's
// keep-alive. Written to the datagram socket $NOTIFY_SOCKET names, by its
// documented protocol, so that no library is linked for it; without the
// variable every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace plvk {

class ServiceNotify {
public:
    ServiceNotify() = default;
    ServiceNotify(const ServiceNotify&) = delete;
    ServiceNotify& operator=(const ServiceNotify&) = delete;
    ServiceNotify(ServiceNotify&& other) noexcept;
    ServiceNotify& operator=(ServiceNotify&& other) noexcept;
    ~ServiceNotify();

    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, which it then
    // removes from the environment, so that no program the host starts
    // speaks for it. Before any thread starts.
    static ServiceNotify FromEnvironment();
    // The same from given values (null: unset), for pid.
    static ServiceNotify FromValues(const char* socket, const char* watchdogUsec,
                                    const char* watchdogPid, long pid);

    bool Enabled() const {
        return !path_.empty();
    }
    // How often systemd wants WATCHDOG=1 at the latest; nullopt when it
    // watches nothing.
    std::optional<std::chrono::microseconds> WatchdogInterval() const {
        return watchdog_;
    }
    // One message, "KEY=VALUE" lines; false when it could not be sent.
    bool Send(const std::string& message);

    void Ready(const std::string& status);
    // RELOADING=1 with the monotonic time, as a notify-reload unit wants it.
    void Reloading();
    void Stopping(const std::string& status);
    // Sent only when it differs from the last one.
    void Status(const std::string& status);
    void Watchdog();

private:
    std::string path_;
    std::optional<std::chrono::microseconds> watchdog_;
    int fd_ = -1;
    std::string lastStatus_;
};

}  // namespace plvk
