/*
 * Drives a ControlSocket over real Unix-domain connections and checks what a client gets: answers
 * in order, answers in parts, drops, refusals and the handling of a path already taken. The
 * fixture runs the io_context on a thread of its own, Serve opens a socket there in a fresh
 * temporary folder, and a blocking LineClient on the test thread sends lines and reads answers.
 * The lines seen, the held reply and the marker of the endless answer are touched on the loop
 * thread alone, so tests reach them through OnLoop, which posts a call and waits until it has run.
 */
#include "plvk-host/admin/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace plvk;

namespace {

using namespace std::chrono_literals;

// A blocking client that gives up after a few seconds rather than hang.
class LineClient {
public:
    explicit LineClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        // After ten silent seconds recv fails instead of blocking; ReadSome then leaves closed_
        // false, so silence is not taken for a close.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and at most size - 1 characters are copied, so sun_path always
        // ends in a NUL; a longer path would be cut short.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LineClient() {
        ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connected() const {
        return connected_;
    }
    void Send(const std::string& text) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error, where SIGPIPE would end
        // the whole test program. A failed ASSERT leaves only Send, not the test that called it.
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // The next answer, its empty line included; empty when the host closed
    // the connection (or went silent) first.
    std::string Answer() {
        // One read may bring half an answer or several, so what follows the first empty line stays
        // in pending_ for the next call. With "got one\n\ngot t" pending, the empty line is found
        // at 7, nine characters are returned and "got t" is kept.
        for (;;) {
            size_t end = pending_.find("\n\n");
            if (end != std::string::npos) {
                std::string answer = pending_.substr(0, end + 2);
                pending_.erase(0, end + 2);
                return answer;
            }
            if (!ReadSome()) return {};
        }
    }
    // True when the host closes the connection with nothing more sent.
    bool ClosedByHost() {
        // The order matters: unread bytes already mean that more was sent, and closed_ is set by
        // the read before it. A read that brings data, or that times out, gives false.
        return pending_.empty() && !ReadSome() && closed_;
    }
    // The host has closed the connection, whatever it sent before.
    bool HostClosed() const {
        return closed_;
    }

private:
    bool ReadSome() {
        char buffer[65536];
        ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count <= 0) {
            // A count of 0 is an orderly close. ECONNRESET counts as one too, since a host that
            // closes with unread input can reset the connection. A timeout reports another errno
            // and does not count.
            closed_ = count == 0 || errno == ECONNRESET;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(count));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;
};

// Control sockets on a loop thread of their own. Lines are answered
// "got LINE"; "hold" only when the test releases it, "big" with 64 KiB,
// "count N" with N parts of a line of 1 KiB each, and "endless" with parts
// of 16 KiB that never end.
class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/plvk-control-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // run() returns as soon as the context has no work, so it relies on work_, built with the
        // fixture, to stay until the first socket is opened.
        thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        // The sockets are closed on their own loop first; dropping the work guard then lets run()
        // return once the remaining handlers are done. They are destroyed only after the join,
        // when no handler can still be running on them.
        OnLoop([this] {
            for (std::unique_ptr<ControlSocket>& socket : sockets_) socket->Close();
        });
        work_.reset();
        thread_.join();
        sockets_.clear();
        std::filesystem::remove_all(folder_);
    }

    // A new control socket with those limits; its path.
    std::string Serve(ControlLimits limits = {}) {
        // Numbered by the sockets made so far, so the first is control0.sock, a name that one test
        // relies on.
        std::string path = folder_ + "/control" + std::to_string(sockets_.size()) + ".sock";
        std::string error;
        OnLoop([&] {
            auto socket = std::make_unique<ControlSocket>(
                loop_,
                [this](const std::string& line, const ControlSocket::Reply& reply) {
                    Answer(line, reply);
                },
                limits);
            if (socket->Open(path, 0600, error)) socket->Start();
            // Kept even when Open failed, so that TearDown closes it and the next socket gets
            // another number.
            sockets_.push_back(std::move(socket));
        });
        EXPECT_EQ(error, "");
        return path;
    }

    // The lines answered so far, once the loop has done what it was doing.
    std::vector<std::string> LinesSeen() {
        std::vector<std::string> seen;
        OnLoop([&] { seen = lines_; });
        return seen;
    }

    // Needs "hold" to have been seen before. Answer records the line and keeps the reply in one
    // handler, so once LinesSeen shows "hold", held_ is set.
    void ReleaseHeld() {
        OnLoop([this] { held_.end("got hold\n\n"); });
    }

    // Runs call on the loop thread and returns when it is done, which is why callers may capture
    // their locals by reference. Called from the loop thread itself it would wait for ever.
    void OnLoop(const std::function<void()>& call) {
        std::promise<void> done;
        asio::post(loop_, [&] {
            call();
            done.set_value();
        });
        done.get_future().get();
    }

    // True once the parts of "endless" are no longer asked for.
    bool EndlessStopped() {
        bool stopped = false;
        // A weak_ptr that was never set counts as expired too, so endlessAsked_ tells "not begun"
        // from "stopped".
        OnLoop([&] { stopped = endlessAsked_ && endless_.expired(); });
        return stopped;
    }

    asio::io_context loop_;
    std::string folder_;

private:
    void Answer(const std::string& line, const ControlSocket::Reply& reply) {
        // Recorded before any reply, so a line whose answer is held back is already seen.
        lines_.push_back(line);
        if (line == "hold") {
            held_ = reply;
            return;
        }
        // rfind from position 0 is a test for the prefix; "count 2000" leaves "2000" for stoi,
        // which throws on anything that is not a number.
        if (line.rfind("count ", 0) == 0) return Count(std::stoi(line.substr(6)), 0, reply);
        if (line == "endless") {
            // Owned only by the callbacks that ask for the next part. When the socket lets go of
            // the last of them without calling it, the count falls to zero and endless_ expires.
            auto alive = std::make_shared<int>(0);
            endless_ = alive;
            endlessAsked_ = true;
            return Endless(alive, reply);
        }
        reply.end(line == "big" ? std::string(65536, 'b') + "\n\n" : "got " + line + "\n\n");
    }

    // Each part carries the callback that makes the next, so nothing is built ahead of being asked
    // for. Every part ends its own line; the lone "\n" at the end then makes the empty line that
    // closes the answer.
    static void Count(int parts, int done, const ControlSocket::Reply& reply) {
        if (done == parts) return reply.end("\n");
        reply.part("part " + std::to_string(done) + " " + std::string(1024, 'p') + "\n",
                   [parts, done, reply] { Count(parts, done + 1, reply); });
    }

    // alive goes with the last part asked for.
    static void Endless(const std::shared_ptr<int>& alive, const ControlSocket::Reply& reply) {
        reply.part(std::string(16384, 'e') + "\n", [alive, reply] { Endless(alive, reply); });
    }

    // Declared after loop_, from whose executor it is built, and so destroyed before it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    std::thread thread_;
    std::weak_ptr<int> endless_;
    bool endlessAsked_ = false;
    std::vector<std::unique_ptr<ControlSocket>> sockets_;
    std::vector<std::string> lines_;
    ControlSocket::Reply held_;
};

TEST_F(ControlSocketTest, EveryLineIsAnsweredInOrderWhateverItsEnd) {
    LineClient client(Serve({.longestLine = 16}));
    ASSERT_TRUE(client.Connected());
    // Empty lines, with or without CR, get no answer. "fo" and "ur" come in separate sends and
    // make one line, and 16 characters are just within the limit.
    client.Send("one\ntwo\r\n\n\r\nthree\nfo");
    client.Send("ur\n" + std::string(16, 's') + "\n");
    for (const std::string& line :
         std::vector<std::string>{"one", "two", "three", "four", std::string(16, 's')}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(client.Answer(), "got " + line + "\n\n");
    }
}

TEST_F(ControlSocketTest, TheNextLineWaitsForTheAnswerBeforeIt) {
    LineClient client(Serve());
    client.Send("hold\nafter\n");
    std::vector<std::string> seen;
    // Send returns before the loop has read anything, so this polls for up to about five seconds.
    // Both lines went out in one send, yet only "hold" may have been handed on.
    for (int tries = 0; tries < 1000 && seen.empty(); ++tries) {
        seen = LinesSeen();
        if (seen.empty()) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"hold"});
    ReleaseHeld();
    EXPECT_EQ(client.Answer(), "got hold\n\n");
    EXPECT_EQ(client.Answer(), "got after\n\n");
    EXPECT_EQ(LinesSeen(), (std::vector<std::string>{"hold", "after"}));
}

// answersFirst gives both the answers due before the close and, by its size, how many lines may
// reach the handler.
struct DropCase {
    const char* name;
    ControlLimits limits;
    std::string sent;
    std::vector<std::string> answersFirst;
};

TEST_F(ControlSocketTest, AClientIsDroppedForALongLineSilenceOrQuit) {
    // With a limit of 16, 17 characters are too many even before the line ends. "quit" closes
    // without an answer and without reaching the handler, and so does whatever follows it: of
    // "one", "quit" and "never" only "one" is seen.
    const std::vector<DropCase> cases = {
        {"a line too long, its end still to come", {.longestLine = 16}, std::string(17, 'x'), {}},
        {"a line too long with its end", {.longestLine = 16}, std::string(17, 'x') + "\n", {}},
        {"silent past the idle time", {.idle = 100ms}, "", {}},
        {"idle after an answer", {.idle = 100ms}, "one\n", {"got one\n\n"}},
        {"quit behind a command", {}, "one\r\nquit\r\nnever\n", {"got one\n\n"}},
        {"quit alone", {}, "quit\n", {}},
    };
    for (const DropCase& row : cases) {
        SCOPED_TRACE(row.name);
        // All rows share one fixture and its list of lines, so each row counts only what it added.
        size_t seenBefore = LinesSeen().size();
        LineClient client(Serve(row.limits));
        if (!row.sent.empty()) client.Send(row.sent);
        for (const std::string& answer : row.answersFirst) EXPECT_EQ(client.Answer(), answer);
        // The client's ten seconds of patience far exceed the 100 ms idle time, so a host that
        // fails to close shows up as a timeout, which gives false.
        EXPECT_TRUE(client.ClosedByHost());
        EXPECT_EQ(LinesSeen().size() - seenBefore, row.answersFirst.size());
    }
}

TEST_F(ControlSocketTest, AClientThatDoesNotReadItsAnswersIsDropped) {
    LineClient client(Serve({.mostQueued = 4096}));
    std::string lines;
    // 200 answers of 64 KiB are about 12.5 MiB, far beyond the 4096 allowed in the queue, and the
    // client reads nothing until all lines are sent.
    for (int i = 0; i < 200; ++i) lines += "big\n";
    client.Send(lines);
    size_t answers = 0;
    while (!client.Answer().empty()) ++answers;
    EXPECT_LT(answers, 200U);
    // The last answer may be cut off and stay pending, so ClosedByHost, which wants nothing
    // pending, would not do here.
    EXPECT_TRUE(client.HostClosed());
}

TEST_F(ControlSocketTest, AnAnswerInPartsIsMadeAsFastAsItIsReadAndTheNextLineWaitsForIt) {
    // Far more than the client may leave queued: parts wait for it to read.
    LineClient client(Serve({.mostQueued = 4096}));
    // Each part is a little over 1 KiB, so the whole answer is some 2 MB against a queue of 4096.
    // Made all at once it would get the client dropped, like the "big" answers above.
    client.Send("count 2000\nafter\n");
    std::string expected;
    for (int part = 0; part < 2000; ++part)
        expected += "part " + std::to_string(part) + " " + std::string(1024, 'p') + "\n";
    EXPECT_EQ(client.Answer(), expected + "\n");
    EXPECT_EQ(client.Answer(), "got after\n\n");
    EXPECT_EQ(LinesSeen(), (std::vector<std::string>{"count 2000", "after"}));
}

TEST_F(ControlSocketTest, AClientGoneMidAnswerIsAskedForNoMoreParts) {
    {
        // Destroyed at the end of this block, which closes the connection while the answer is
        // still going on.
        LineClient client(Serve());
        client.Send("endless\n");
    }
    bool stopped = false;
    for (int tries = 0; tries < 1000 && !stopped; ++tries) {
        stopped = EndlessStopped();
        if (!stopped) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(stopped);
}

TEST_F(ControlSocketTest, ClientsBeyondTheCapAreRefusedWithAnError) {
    std::string path = Serve({.mostClients = 1});
    LineClient first(path);
    first.Send("one\n");
    // Waiting for this answer makes sure that the first client is counted before the second
    // connects.
    ASSERT_EQ(first.Answer(), "got one\n\n");
    LineClient second(path);
    EXPECT_EQ(second.Answer(), "error: too many control clients\n\n");
    EXPECT_TRUE(second.ClosedByHost());
    first.Send("two\n");
    EXPECT_EQ(first.Answer(), "got two\n\n");
}

TEST_F(ControlSocketTest, OpenReplacesOnlyASocketNobodyServes) {
    // The path that Serve will choose on its first call, so the leftovers placed here are in its
    // way.
    std::string path = folder_ + "/control0.sock";
    std::string error;
    std::ofstream(path) << "not a socket";
    EXPECT_FALSE(ControlSocket(loop_, {}).Open(path, 0600, error));
    EXPECT_EQ(error, "control socket " + path + " exists and is not a socket; not replaced");
    std::filesystem::remove(path);
    {
        // Left behind by a host that did not stop cleanly.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind creates the socket file and close does not remove it, so the path is left with
        // nobody listening.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    ASSERT_EQ(Serve(), path);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Still holds the message from the first refusal; cleared so that the next check sees only
    // what this Open reports.
    error.clear();
    EXPECT_FALSE(ControlSocket(loop_, {}).Open(path, 0600, error));
    EXPECT_EQ(error, "control socket " + path + " is served by another process");
    // The refused Open must leave the file in place: a new client still reaches the first socket
    // by its path.
    LineClient client(path);
    client.Send("one\n");
    EXPECT_EQ(client.Answer(), "got one\n\n");
}

}  // namespace
