// The service is cut into rooms (folders below service/): core at the
// bottom, then the single-file transfer, the relays, the IP gateway and the
// file gateway side by side, and the service object (service/ itself) above
// them all. A room may use only the rooms below it,
// so that each subsystem can be read, built and tested without the service
// object. This test reads the rooms' sources and fails on an include that
// reaches up or sideways: the service object's header, any header of
// service/ itself, or a header of a room it may not use.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "source_scan.h"

namespace {

// Each room and the rooms it may use.
const std::map<std::string, std::set<std::string>> kRooms = {
    {"core", {}},
    {"transfer", {"core"}},
    {"relay", {"core"}},
    {"ipgw", {"core"}},
    {"filegw", {"core"}},
};

// The quoted includes of a source, comments aside.
std::vector<std::string> QuotedIncludes(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    bool block = false;
    for (std::string line; std::getline(in, line);) {
        if (block) {
            const size_t end = line.find("*/");
            if (end == std::string::npos) continue;
            line = line.substr(end + 2);
            block = false;
        }
        const size_t open = line.find("/*");
        if (open != std::string::npos && line.find("*/", open) == std::string::npos) {
            block = true;
            line = line.substr(0, open);
        }
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#') continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
        const size_t q = line.find('"', i + 7);
        if (q == std::string::npos) continue;
        const size_t e = line.find('"', q + 1);
        if (e != std::string::npos) found.push_back(line.substr(q + 1, e - q - 1));
    }
    return found;
}

// Why an include of a file of room may not stand; empty when it may.
// same_dir: the name (without a folder) is a file of the room's own folder;
// top: it is a header of service/ itself.
std::string Breach(const std::string& room, const std::string& include, bool same_dir, bool top) {
    if (include.find("..") != std::string::npos) return "reaches out of its room by a relative path";
    const size_t slash = include.find('/');
    if (slash == std::string::npos) {
        if (same_dir) return "";
        if (top) return "includes a header of the service object's level";
        return "";  // a library's header
    }
    const std::string target = include.substr(0, slash);
    if (kRooms.count(target) == 0 || target == room) return "";
    if (kRooms.at(room).count(target) != 0) return "";
    return "includes a header of room " + target + ", which it may not use";
}

}  // namespace

TEST(RoomIncludes, TheRuleTellsEveryKindOfInclude) {
    struct Case {
        const char* room;
        const char* include;
        bool same_dir;
        bool top;
        bool allowed;
    };
    const Case cases[] = {
        {"core", "core/qm_thread.h", false, false, true},     // its own room
        {"core", "qm_socket.h", false, false, true},          // a library's header
        {"ipgw", "gw_stream.h", true, false, true},           // its own folder, named plainly
        {"relay", "core/pool.h", false, false, true},
        {"core", "arkem.h", false, true, false},              // the service object
        {"ipgw", "fs_sessions.h", false, true, false},        // any header of service/ itself
        {"core", "relay/relay.h", false, false, false},       // up
        {"transfer", "filegw/fg_names.h", false, false, false},
        {"relay", "ipgw/gw_stream.h", false, false, false},   // sideways
        {"ipgw", "transfer/transfer.h", false, false, false},
        {"filegw", "transfer/file_transfer.h", false, false, false},
        {"transfer", "core/block_stream.h", false, false, true},
        {"relay", "../arkem.h", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.room) + " -> " + c.include);
        EXPECT_EQ(Breach(c.room, c.include, c.same_dir, c.top).empty(), c.allowed);
    }
    EXPECT_EQ(QuotedIncludes("#include \"a.h\"\n  #  include \"b/c.h\" // x\n// #include \"d.h\"\n"
                             "/* #include \"e.h\"\n#include \"f.h\" */\n#include <g.h>\n"),
              (std::vector<std::string>{"a.h", "b/c.h"}));
}

TEST(RoomIncludes, NoRoomIncludesTheServiceObjectOrAHigherOrSiblingRoom) {
    const std::string service = std::string(ARKEM_SOURCE_DIR) + "/service";
    ASSERT_TRUE(sourcescan::IsFolder(service + "/core")) << "the rooms of the service were not found";
    std::string breaches;
    size_t scanned = 0;
    for (const auto& [room, uses] : kRooms) {
        const std::string folder = service + "/" + room;
        for (const std::string& file : sourcescan::SourcesBelow(folder)) {
            ++scanned;
            const std::string path = folder + "/" + file;
            const std::string dir = path.substr(0, path.rfind('/'));
            for (const std::string& inc : QuotedIncludes(sourcescan::Slurp(path))) {
                const std::string why =
                    Breach(room, inc, sourcescan::IsFile(dir + "/" + inc), sourcescan::IsFile(service + "/" + inc));
                if (!why.empty()) breaches += room + "/" + file + ": \"" + inc + "\" " + why + "\n";
            }
        }
    }
    EXPECT_GT(scanned, 10u) << "the rooms hold fewer sources than the core alone";
    EXPECT_EQ(breaches, "") << "a room uses only itself and the rooms below it (core < transfer, relay, ipgw, "
                               "filegw); what it needs of the service comes through QmServiceCtx";
}
