#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "tools/wpx_wire.h"

namespace e2e {
namespace {

// A loopback port free now: the hosts of a hand-over must name the same one.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return 0;
    }
    close(fd);
    return ntohs(address.sin_port);
}

// plvk-load run to its exit on a thread of its own: its JSON line or stderr.
class LoadRun {
public:
    LoadRun(const std::string& dir, const std::string& name, std::vector<std::string> arguments)
        : outPath_(dir + "/" + name + ".json"), errPath_(dir + "/" + name + ".stderr") {
        thread_ = std::thread([this, arguments] { status_ = Run(arguments); });
    }
    ~LoadRun() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the end: the fields of the JSON line that must be 0, and
    // answered, that must not.
    std::string Fault() {
        thread_.join();
        std::string out = FileText(outPath_);
        if (status_ != 0)
            return "plvk-load exited " + std::to_string(status_) + ": " + out + FileText(errPath_);
        for (const char* field : {"lost", "connection_errors", "mismatched"}) {
            std::smatch found;
            std::regex zero(std::string("\"") + field + "\": 0[,}]");
            if (!std::regex_search(out, found, zero)) return std::string(field) + " in " + out;
        }
        if (std::regex_search(out, std::regex("\"answered\": 0[,}]"))) return "nothing answered";
        return {};
    }

private:
    int Run(const std::vector<std::string>& arguments) {
        int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = -1;
        int spawned = Spawned(PLVK_LOAD_PATH, arguments, out, errPath_, pid);
        close(out);
        return spawned != 0 ? -1 : ExitStatusBy(pid, Clock::now() + std::chrono::minutes(2));
    }

    std::string outPath_;
    std::string errPath_;
    int status_ = -1;
    std::thread thread_;
};

// Hosts on a fixed port with a control socket; each new one is started with
// -x on the old one's control socket.
class HandOverTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        socket_ = host_.dir + "/control.sock";
    }

    std::string Sections(std::string_view handOver = "yes") const {
        return "[Control]\nsocket = " + socket_ +
               "\nmode = 0666\nhand-over = " + std::string(handOver) + "\n";
    }

    void StartOld(std::string_view handOver = "yes") {
        StartHost("grace-seconds = 5\n", Sections(handOver), Listen().c_str());
    }

    std::string Listen() const {
        return "127.0.0.1:" + std::to_string(port_);
    }

    std::vector<std::string> NewArguments(const std::string& config, const std::string& module) {
        return {"--config", config,     "--listen", Listen(),           "--threads",
                "2",        "--module", module,     "--hand-over-from", socket_};
    }

    // A new host takes over; the old one exits 0 with the clean stop line.
    void Upgrade(const std::string& config, const std::string& module = PLVK_MODULE_PATH) {
        pid_t old = host_.pid;
        close(host_.stdoutFd);
        host_.stdoutFd = -1;
        StartHostWithArguments(NewArguments(config, module));
        ASSERT_EQ(host_.port, port_);
        EXPECT_EQ(ExitStatusBy(old, Clock::now() + WaitLimit), 0);
        ASSERT_TRUE(WaitForLogLine("answered: ok: accepting no more"));
    }

    int port_ = 0;
    std::string socket_;
};

// A new module, then a new configuration that adds a PROXY listener, under
// load of both kinds: a connection a request, and long conversations that
// reconnect when the old host closes them.
TEST_F(HandOverTest, UpgradesUnderLoadRefuseNoConnectionAndLoseNoRequest) {
    StartOld();
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    LoadRun perRequest(host_.dir, "per-request",
                       {"--target", target, "--connections", "4", "--seconds", "4", "--threads",
                        "1", "--connection-per-request", "--sizes", "0,64", "--json"});
    LoadRun longOnes(host_.dir, "long",
                     {"--target", target, "--connections", "8", "--seconds", "4", "--threads", "1",
                      "--reconnect", "--sizes", "0,1024", "--json"});
    const std::string module = host_.dir + "/module-copy.so";
    std::filesystem::copy_file(PLVK_MODULE_PATH, module);
    const std::string config = host_.dir + "/new.ini";
    WriteFileAtomically(config, ConfigText(host_.dir,
                                           "grace-seconds = 5\nproxy-listen = 127.0.0.1:" +
                                               std::to_string(FreePort()) + "\n",
                                           Sections()));
    std::this_thread::sleep_for(milliseconds(500));
    Upgrade(host_.configPath, module);
    Upgrade(config);
    Upgrade(host_.configPath);
    EXPECT_EQ(perRequest.Fault(), "");
    EXPECT_EQ(longOnes.Fault(), "");
    EXPECT_TRUE(NewConnectionServed(port_, "after three upgrades"));
    StopHostAndExpectCleanStop();
}

// Clients queued while nobody accepts, the old host held still by SIGSTOP,
// are answered across the hand-over: the queue is the same socket's.
TEST_F(HandOverTest, ConnectionsQueuedAtTheHandOverAreServed) {
    StartOld();
    pid_t old = host_.pid;
    ASSERT_EQ(kill(old, SIGSTOP), 0);
    close(host_.stdoutFd);
    host_.stdoutFd = -1;
    std::thread upgrade(
        [this] { StartHostWithArguments(NewArguments(host_.configPath, PLVK_MODULE_PATH)); });
    std::vector<Client> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(ConnectedClient(port_));
        ASSERT_GE(clients.back().fd, 0) << i;
        ASSERT_TRUE(SendAll(clients.back(), wpx::RequestBytes("queued " + std::to_string(i))));
    }
    ASSERT_EQ(kill(old, SIGCONT), 0);
    upgrade.join();
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        ReadResult result = NextReply(clients[static_cast<size_t>(i)]);
        EXPECT_EQ(result.outcome, ReadOutcome::Reply);
        EXPECT_EQ(result.reply, wpx::ReplyBytes("queued " + std::to_string(i)));
    }
    EXPECT_EQ(ExitStatusBy(old, Clock::now() + WaitLimit), 0);
    StopHostAndExpectCleanStop();
}

// Each start that fails exits 1 and leaves the old host serving with every
// listener, nothing taken from it: an upgrade after them all works.
TEST_F(HandOverTest, AFailedStartLeavesTheOldHostServing) {
    StartOld();
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string heldPort = std::to_string(ntohs(address.sin_port));
    struct Row {
        const char* name;
        std::string config;  // the file's text
        std::string module;
        std::string error;  // what stderr says
    };
    const std::string good = ConfigText(host_.dir, "", Sections());
    const Row rows[] = {
        {"bad configuration", good + "[Host]\nthreads-of-nothing = 1\n", PLVK_MODULE_PATH,
         "new.ini"},
        {"bad module", good, host_.dir + "/no-such-module.so", "cannot load the module"},
        {"a listener it cannot bind",
         ConfigText(host_.dir, "proxy-listen = 127.0.0.1:" + heldPort, Sections()),
         PLVK_MODULE_PATH, "cannot listen on 127.0.0.1:" + heldPort},
    };
    ASSERT_EQ(listen(held, 1), 0);
    const std::string config = host_.dir + "/new.ini";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFileAtomically(config, row.config);
        std::string out, errors;
        EXPECT_EQ(ExitStatusOfRun(NewArguments(config, row.module), out, errors), 1);
        EXPECT_NE(errors.find(row.error), std::string::npos) << errors;
        EXPECT_TRUE(NewConnectionServed(port_, row.name));
        Client control = UnixConnectedClient(socket_);
        EXPECT_NE(Command(control, "show info").find("listen: " + Listen()), std::string::npos);
    }
    close(held);
    EXPECT_FALSE(WaitForLogLine("accepting no more", milliseconds(100)));
    WriteFileAtomically(config, good);
    Upgrade(config);
    EXPECT_TRUE(NewConnectionServed(port_, "after the upgrade"));
    StopHostAndExpectCleanStop();
}

// Without [Control] hand-over = yes the old host passes nothing; the new
// one says so and exits 1.
TEST_F(HandOverTest, WithoutTheOptInNothingIsHandedOver) {
    StartOld("no");
    std::string out, errors;
    EXPECT_EQ(ExitStatusOfRun(NewArguments(host_.configPath, PLVK_MODULE_PATH), out, errors), 1);
    EXPECT_NE(errors.find("hand-over is off; [Control] hand-over = yes allows it"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(NewConnectionServed(port_, "still the old host's"));
    StopHostAndExpectCleanStop();
}

// Another user, let in by the socket's mode 0666, may ask for figures but
// not for the listening sockets, nor stop the host that way.
TEST_F(HandOverTest, OnlyTheHostsOwnUserOrRootTakesTheSockets) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    StartOld();
    // The folder is the test's own, 0700: the other user may pass through it.
    ASSERT_EQ(chmod(host_.dir.c_str(), 0711), 0);
    int answers[2];
    ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        Client control = UnixConnectedClient(socket_);
        std::string text = Command(control, "hand-over listeners") + "|" +
                           Command(control, "hand-over stop") + "|" +
                           Command(control, "show info").substr(0, 8);
        (void)!write(answers[1], text.data(), text.size());
        _exit(0);
    }
    close(answers[1]);
    EXPECT_EQ(ExitStatusBy(child, Clock::now() + WaitLimit), 0);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(answers[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(answers[0]);
    const std::string refused = "error: only user 0 or root may take the listening sockets\n";
    EXPECT_EQ(text, refused + "|" + refused + "|version:");
    EXPECT_TRUE(NewConnectionServed(port_, "not handed over"));
    StopHostAndExpectCleanStop();
}

}  // namespace
}  // namespace e2e
