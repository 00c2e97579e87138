/*
 * Checks the notes a reload gives for settings that differ between two configuration texts. Each
 * text goes through the real parser to HostSettings, and ReloadNotes gets the settings before and
 * after, along with facts the settings lack: the listeners in force and whether listen came from
 * the command line. Whole vectors are compared, so a missing, extra or reordered note fails.
 */
#include "plvk-host/server/reload_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"

using namespace plvk;

namespace {

// A text that does not parse fails the test without ending it: default settings come back, so a
// later mismatch may only follow from that first error.
HostSettings SettingsOf(const std::string& text) {
    ConfigLoad load = ConfigFromText("h.ini", text);
    EXPECT_TRUE(load.config) << load.error;
    return load.config ? load.config->settings : HostSettings{};
}

const std::string ListenNote =
    "plvk-host: h.ini: [Host] listen changed; the listeners stay as they are until a restart";
const std::string ControlNote =
    "plvk-host: h.ini: [Control] changed; the control socket and the metrics listener stay as "
    "they are until a restart";
TEST(ReloadNotesTest, EachChangeThatWaitsForARestartIsNamed) {
    const std::string base = "[Host]\nlisten = 127.0.0.1:7000\n";
    struct Row {
        const char* name;
        std::string after;
        bool fromCommandLine;
        std::vector<std::string> notes;
    };
    // The base text ends inside [Host], so a key appended to it lands there until another section
    // opens. Rows that change listen replace the whole text, since base already sets it.
    const Row rows[] = {
        {"nothing changed", base, false, {}},
        {"listen", "[Host]\nlisten = 127.0.0.1:7001\n", false, {ListenNote}},
        {"listen given on the command line", "[Host]\nlisten = 127.0.0.1:7001\n", true, {}},
        {"proxy-listen",
         base + "proxy-listen = 127.0.0.1:7002\n",
         false,
         {"plvk-host: h.ini: [Host] proxy-listen changed; the PROXY listeners stay as they are "
          "until a restart"}},
        {"control socket", base + "[Control]\nsocket = /tmp/plvk.ctl\n", false, {ControlNote}},
        {"metrics", base + "[Control]\nmetrics-listen = 127.0.0.1:9100\n", false, {ControlNote}},
        {"source-table-size",
         base + "source-table-size = 1024\n",
         false,
         {"plvk-host: h.ini: [Host] source-table-size changed; the table of sources keeps its "
          "size until a restart"}},
        // The limits themselves apply from the next accept on.
        {"per-source limits",
         base + "max-conversations-per-source = 5\nsource-prefix-ipv6 = 48\n",
         false,
         {}},
        {"region backend",
         base + "[Region]\nbackend = tcp:127.0.0.1:9471\n",
         false,
         {"plvk-host: region now tcp:127.0.0.1:9471 for conversations that begin from here on"}},
        {"several, in order",
         "[Host]\nlisten = 127.0.0.1:7001\n[Control]\nmode = 0660\n",
         false,
         {ListenNote, ControlNote}},
    };
    HostSettings before = SettingsOf(base);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The listeners in force are taken from the settings before, so here a changed listen
        // differs from both.
        ReloadFacts facts{"h.ini", ListenEndpointsOf(before), row.fromCommandLine};
        EXPECT_EQ(ReloadNotes(facts, before, SettingsOf(row.after)), row.notes);
    }
}

// The listeners in force may differ from the file's; the diff is against them.
TEST(ReloadNotesTest, ListenIsComparedWithTheListenersInForce) {
    // The same settings stand on both sides, so a note can come only from facts.listen.
    HostSettings settings = SettingsOf("[Host]\nlisten = 127.0.0.1:7000\n");
    ReloadFacts facts{"h.ini", {*EndpointOf("127.0.0.1:7000")}, false};
    EXPECT_TRUE(ReloadNotes(facts, settings, settings).empty());
    facts.listen = {*EndpointOf("127.0.0.1:0")};
    EXPECT_EQ(ReloadNotes(facts, settings, settings), std::vector<std::string>{ListenNote});
    EXPECT_EQ(ListenEndpointsOf(HostSettings{}), facts.listen);
}

}  // namespace
