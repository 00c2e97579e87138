// The one fake host of the control commands, for their tests and their
// fuzz target: a few conversations with harmless figures, every action
// recorded as a line and every id asked about kept.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plvk-host/admin/control_target.h"
#include "zq_host.h"

using namespace plvk;

// Conversation 7 is open and traced, 8 is closing, 6 is open but the
// connector has not registered, 5 refuses every action with 3; the ids in
// listed are open too, untraced; no other is there. Every action is recorded
// as a line.
class FakeControlTarget : public ControlTarget {
public:
    // Fixed figures apart from readiness, which follows what SetDraining and StopAfterHandOver
    // have set.
    ServerFigures Figures() override {
        ServerFigures figures;
        figures.configFile = "/etc/plvk/host.conf";
        figures.module = "libmodule.so";
        figures.moduleIdentification = "module 1.0";
        figures.threads = 3;
        figures.uptime = std::chrono::seconds(75);
        figures.listen = {"127.0.0.1:4000", "[::1]:4001"};
        figures.proxyListen = {"127.0.0.1:4002"};
        figures.tlsListen = {"127.0.0.1:4003", "[::1]:4004"};
        figures.controlSocket = "/run/plvk.sock";
        figures.readiness = readiness;
        figures.rates.requests = {12, 9.5, 0.25};
        figures.rates.conversations = {0, 0.04, 0.05};
        return figures;
    }

    // Two sources, whatever most asks for: the command shows what it is given.
    SourcesFigures Sources(size_t most) override {
        calls.push_back("sources " + std::to_string(most));
        SourcesFigures figures{3, 1024, 2, {}};
        figures.busiest.push_back(
            {SourceKeyOf(asio::ip::make_address("192.0.2.7"), 64), 40, 12, 0});
        figures.busiest.push_back(
            {SourceKeyOf(asio::ip::make_address("2001:db8:1:2::9"), 64), 0, 3, 250});
        return figures;
    }

    // Gives a page in rising order, beginning behind after, so passing the last id of one page
    // fetches the next. With 9 listed, after 0 and most 2 give 7 and 8; after 8 gives 9.
    std::vector<ConversationFigures> ConversationsAfter(int32_t after, size_t most) override {
        std::set<int32_t> open = listed;
        open.insert({7, 8});
        std::vector<ConversationFigures> some;
        // Each id in open is 7, 8 or listed, just the ids for which FiguresOf has figures, so its
        // result can be dereferenced unchecked.
        for (auto at = open.upper_bound(after); at != open.end() && some.size() < most; ++at)
            some.push_back(*FiguresOf(*at));
        return some;
    }

    // Keeps the id and then looks it up; the listing above calls FiguresOf directly and so leaves
    // askedIds alone.
    std::optional<ConversationFigures> Conversation(int32_t id) override {
        askedIds.push_back(id);
        return FiguresOf(id);
    }

    std::optional<ConversationFigures> FiguresOf(int32_t id) const {
        // 5 and 6 have figures only when a test lists them, although actions on them get answers
        // of their own from ReachOf.
        if (id != 7 && id != 8 && listed.count(id) == 0) return std::nullopt;
        ConversationFigures figures;
        figures.id = id;
        figures.peer = "127.0.0.1:50000";
        figures.age = std::chrono::seconds(12);
        figures.idle = std::chrono::milliseconds(3500);
        figures.requests = 5;
        figures.bytesIn = 100;
        figures.bytesOut = 200;
        figures.state = ZqStateRequestReady;
        figures.requestInFlight = id == 8;
        figures.receiveTimeout = 30;
        if (id == 7) {
            figures.trace = ConversationTrace{"yes", "Header", "/tmp/t", std::nullopt};
            // Shows what SetTrace stored last; without an override the trace keeps its nullopt.
            if (override) figures.trace->override = override;
        }
        return figures;
    }

    AsyncOutcome Async(int32_t id, int32_t action) override {
        askedIds.push_back(id);
        // Recorded before the outcome is chosen, so actions that are refused or find no
        // conversation appear in calls too.
        calls.push_back("async " + std::to_string(id) + " " + std::to_string(action));
        if (id == 5) return {Reach::Done, 3};
        return {ReachOf(id)};
    }

    // Recorded as "trace 7 yes Header -" for an override without a file, and as plain "trace 7"
    // when the override is taken away.
    Reach SetTrace(int32_t id, std::optional<TraceOverride> to) override {
        askedIds.push_back(id);
        std::string call = "trace " + std::to_string(id);
        if (to) call += " " + to->trace + " " + to->dataTrace + " " + to->file.value_or("-");
        calls.push_back(call);
        // There is one override for all ids, stored where the reach is Done, that is for 5 and 7,
        // and shown in the figures of 7. A nullopt clears it.
        if (ReachOf(id) == Reach::Done) override = to;
        return ReachOf(id);
    }

    // Calls sent before returning, so a command under test goes on at once and needs no loop.
    void SendSettingsEvent(std::function<void()> sent) override {
        calls.emplace_back("settings event");
        sent();
    }

    // Also calls back before returning, with whatever the test put in reloadFailure.
    void Reload(std::function<void(const std::string& failure)> done) override {
        calls.emplace_back("reload");
        done(reloadFailure);
    }

    std::vector<std::string> ReopenFiles() override {
        calls.emplace_back("reopen");
        return reopenFailures;
    }

    std::string MetricsText() override {
        return "plvk_up 1\n";
    }

    bool SetDraining(bool draining) override {
        calls.push_back(draining ? "drain" : "ready");
        // Stopping is final: neither draining nor ready is accepted any more, though the attempt
        // is still recorded.
        if (readiness == Readiness::Stopping) return false;
        readiness = draining ? Readiness::Draining : Readiness::Ready;
        return true;
    }

    // Two listeners on descriptors 10 and 11; none once stopping.
    std::optional<std::vector<HandedListener>> ListenersToHandOver() override {
        calls.push_back("hand over");
        if (readiness == Readiness::Stopping) return std::nullopt;
        return std::vector<HandedListener>{{10, "plain", "127.0.0.1:4000"},
                                           {11, "metrics", "127.0.0.1:9100"}};
    }

    // The first call moves to Stopping and gives 1, a second gives nullopt. ListenersToHandOver
    // refuses from then on, so the listeners have to be asked for before this.
    std::optional<size_t> StopAfterHandOver() override {
        calls.push_back("stop after hand-over");
        if (readiness == Readiness::Stopping) return std::nullopt;
        readiness = Readiness::Stopping;
        return 1;
    }

    std::set<int32_t> listed;
    Readiness readiness = Readiness::Ready;
    std::vector<std::string> calls;
    std::string reloadFailure;
    std::vector<std::string> reopenFailures;
    // The word is special only behind a member function's declarator, so it can name a field.
    std::optional<TraceOverride> override;
    // Every id the commands asked about, in order.
    std::vector<int32_t> askedIds;

private:
    // Decides by id alone and does not look at listed: an action on a listed 9 still finds no
    // conversation, though its figures are there.
    static Reach ReachOf(int32_t id) {
        switch (id) {
        case 5:
        case 7:
            return Reach::Done;
        case 6:
            return Reach::NotRegistered;
        case 8:
            return Reach::Closing;
        default:
            return Reach::NoConversation;
        }
    }
};
