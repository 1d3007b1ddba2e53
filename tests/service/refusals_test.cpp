// The refusal records of a listener: one a second by the clock seam, the
// next one written telling how many were left out, and at the listener's end
// the last one left out standing for the rest.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/refusals.h"
#include "service_test_util.h"

namespace {

time_t g_refusals_now = 1000;
time_t RefusalsNow() { return g_refusals_now; }

using svctest::CountOf;

QmErr Refusal(int n) {
    QmErr err;
    err.mess_1 = "Ошибка приема соединения";
    err.mess_2 = "отказ " + std::to_string(n);
    return err;
}

}  // namespace

TEST(Refusals, OneRecordASecondAndTheCountOfTheRest) {
    const std::string log = MakeTempDir("refusals") + "/main.log";
    LogFileGlobal.SetLogFile(log.c_str());
    QmSetClock(RefusalsNow);
    QmRefusals r;
    g_refusals_now = 1000;
    for (int i = 1; i <= 3; ++i) r.Record(Refusal(i));
    g_refusals_now = 1001;
    r.Record(Refusal(4));
    r.Record(Refusal(5));
    r.Record(Refusal(6));
    r.Flush();
    // Nothing left out, nothing more to flush.
    r.Flush();
    g_refusals_now = 1005;
    r.Record(Refusal(7));
    QmSetClock(nullptr);
    LogFileGlobal.SetLogFile("");
    const std::string text = svctest::ReadText(log);
    EXPECT_EQ(CountOf(text, "____ERROR____"), 4u) << text;
    EXPECT_NE(text.find("отказ 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("отказ 4\nпропущено записей об отказах: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("отказ 6\nпропущено записей об отказах: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("отказ 7\n"), std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "пропущено"), 2u) << text;
}

// A record written after refusals were left out names the address most of
// them came from, with the count it surely sent, only when it surely came
// more often than any other; the one that stands for them at the end counts
// as written, not as left out.
TEST(Refusals, TheRecordAfterThoseLeftOutNamesTheirMostFrequentAddress) {
    struct Step {
        time_t now;
        const char* peer;  // "": none known; 'f' in front: the listener's end
        int times = 1;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        const char* told;  // the text the last record ends with
    } rows[] = {
        {"one address most often",
         {{1000, "10.0.0.9:1"}, {1000, "10.0.0.1:1", 5}, {1000, "10.0.0.2:1", 2}, {1001, "10.0.0.3:1"}},
         "пропущено записей об отказах: 7; чаще всего с адреса: 10.0.0.1 (5)"},
        {"two as often",
         {{1000, "10.0.0.9:1"}, {1000, "10.0.0.1:1", 3}, {1000, "10.0.0.2:1", 3}, {1001, "10.0.0.3:1"}},
         "пропущено записей об отказах: 6"},
        {"the last one left out, written at the end, is not counted among the rest",
         {{1000, "10.0.0.9:1"}, {1000, "10.0.0.1:1", 2}, {1000, "10.0.0.2:1", 2}, {1000, "f"}},
         "пропущено записей об отказах: 3; чаще всего с адреса: 10.0.0.1 (2)"},
        {"peers not known",
         {{1000, "10.0.0.9:1"}, {1000, "", 4}, {1001, "10.0.0.3:1"}},
         "пропущено записей об отказах: 4"},
    };
    QmSetClock(RefusalsNow);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string log = MakeTempDir("refusal_top") + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        QmRefusals r;
        for (const Step& s : row.steps) {
            g_refusals_now = s.now;
            if (*s.peer == 'f') {
                r.Flush();
                continue;
            }
            for (int i = 0; i < s.times; ++i) r.Record(Refusal(i), {}, s.peer);
        }
        LogFileGlobal.SetLogFile("");
        const std::string text = svctest::ReadText(log);
        EXPECT_EQ(CountOf(text, "____ERROR____"), 2u) << text;
        EXPECT_NE(text.find(std::string(row.told) + "\n"), std::string::npos) << row.told << "\n---\n" << text;
    }
    QmSetClock(nullptr);
}

// The debug rows of a connection before its admission: written with its
// refusal's record when that is written, otherwise nowhere; those of a
// connection that ended quietly, for one such connection a second; an
// admitted one's at its admission and from then on as they come.
TEST(Refusals, DebugRowsGoWithTheRecordWrittenOrNowhere) {
    const std::string dir = MakeTempDir("refusal_rows");
    LogFileGlobal.SetLogFile((dir + "/main.log").c_str());
    QmDebugLog sock_log;
    sock_log.SetDebugLogFile((dir + "/debug_socket.log").c_str());
    sock_log.SetDebugLog(true, true);
    auto row = [&](const char* text) {
        QmInfo info;
        info.AddRow("row", text);
        sock_log.PrintDebugLogFile(info, true);
    };
    QmSetClock(RefusalsNow);
    g_refusals_now = 2000;
    QmRefusals r;
    struct Step {
        const char* row;
        enum { kFail, kQuiet, kAdmit } end;
        time_t now;
    } steps[] = {
        {"refused first", Step::kFail, 2000},  {"refused left out", Step::kFail, 2000},
        {"quiet first", Step::kQuiet, 2000},   {"quiet left out", Step::kQuiet, 2000},
        {"quiet next second", Step::kQuiet, 2001}, {"admitted", Step::kAdmit, 2001},
    };
    for (const Step& s : steps) {
        g_refusals_now = s.now;
        ServerAdmission gate(r, -1, false);
        gate.Attach(sock_log);
        row(s.row);
        if (s.end == Step::kFail) gate.Fail(Refusal(1));
        if (s.end == Step::kAdmit) gate.Admit();
        gate.Close();
        // What a refused connection's socket writes until it is gone.
        row("after the end");
        (void)sock_log.TakeHeldDebug();
        sock_log.HoldDebugLog(false);
    }
    QmSetClock(nullptr);
    LogFileGlobal.SetLogFile("");
    const std::string rows = svctest::ReadText(dir + "/debug_socket.log");
    for (const char* written : {"refused first", "quiet first", "quiet next second", "admitted"})
        EXPECT_EQ(CountOf(rows, std::string("row: ") + written + "\n"), 1u) << written << "\n" << rows;
    EXPECT_EQ(CountOf(rows, "left out"), 0u) << rows;
    EXPECT_EQ(CountOf(rows, "after the end"), 1u) << rows;
}

// Connections ended to make room and closed at the cap: one record a second
// per listener, telling how many of each, over how long and the address
// most of them came from; what a flood leaves when it stops is told on a
// pass a second later, or at the listener's end.
TEST(Refusals, RoomMadeIsToldOnceASecondWithCountsSpanAndTopAddress) {
    struct Step {
        time_t now;
        char what;  // e: ended for room, c: closed at the cap, d: a pass, f: the end
        const char* peer;  // "" with times: each from an address of its own
        int times = 1;
    };
    // ended, closed, span, top address, its count
    struct Told {
        int ended, closed, span;
        const char* top;
        int top_count;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<Told> told;
    } rows[] = {
        {"alone", {{1000, 'e', "10.0.0.1:4001"}, {1000, 'd', ""}, {1001, 'f', ""}}, {{1, 0, 0, "10.0.0.1", 1}}},
        {"a burst, then one a few seconds later",
         {{1000, 'c', "10.0.0.1:4001"},
          {1000, 'e', "10.0.0.2:4001"},
          {1000, 'c', "10.0.0.2:4002"},
          {1000, 'd', ""},
          {1000, 'e', "10.0.0.2:4003"},
          {1004, 'c', "10.0.0.1:4002"}},
         {{0, 1, 0, "10.0.0.1", 1}, {2, 2, 4, "10.0.0.2", 3}}},
        {"the rest on a pass a second later",
         {{1000, 'e', "10.0.0.1:4001"}, {1000, 'c', "10.0.0.3:1"}, {1000, 'c', "10.0.0.3:2"}, {1001, 'd', ""}},
         {{1, 0, 0, "10.0.0.1", 1}, {0, 2, 1, "10.0.0.3", 2}}},
        // Past the addresses told apart, a heavy source arriving late still
        // takes the place of the rarest one and is named.
        {"a heavy source after many one-off ones",
         {{1000, 'c', "10.0.0.1:1"}, {1000, 'c', "", 1100}, {1000, 'c', "10.9.9.9:1", 1500}, {1000, 'f', ""}},
         {{0, 1, 0, "10.0.0.1", 1}, {0, 2600, 0, "10.9.9.9", 1500}}},
        // An address is named only when it is sure to be the most frequent:
        // not one that came once after the table filled with one-off ones
        // (it takes the place of a count it did not make), nor one of two
        // that came as often.
        {"one-off ones, then one more once",
         {{1000, 'c', "", 1024}, {1000, 'c', "10.9.9.9:1"}, {1000, 'f', ""}},
         {{0, 1, 0, "11.0.0.0", 1}, {0, 1024, 0, "", 0}}},
        {"two as often",
         {{1000, 'c', "10.0.0.9:1"}, {1000, 'c', "10.0.0.1:1", 3}, {1000, 'c', "10.0.0.2:1", 3}, {1000, 'f', ""}},
         {{0, 1, 0, "10.0.0.9", 1}, {0, 6, 0, "", 0}}},
        {"the rest at the end",
         {{1000, 'e', "10.0.0.1:4001"}, {1000, 'e', "10.0.0.1:4002"}, {1000, 'f', ""}, {1000, 'f', ""}},
         {{1, 0, 0, "10.0.0.1", 1}, {1, 0, 0, "10.0.0.1", 1}}},
    };
    QmSetClock(RefusalsNow);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string log = MakeTempDir("room") + "/main.log";
        LogFileGlobal.SetLogFile(log.c_str());
        QmRefusals r;
        for (const Step& s : row.steps) {
            g_refusals_now = s.now;
            for (int i = 0; i < s.times && (s.what == 'e' || s.what == 'c'); ++i) {
                const std::string one_off = "11.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1";
                r.Room(*s.peer != '\0' ? s.peer : one_off, "127.0.0.1:7000", s.what == 'e');
            }
            if (s.what == 'd') r.RoomDue();
            if (s.what == 'f') r.Flush();
        }
        LogFileGlobal.SetLogFile("");
        const std::string text = svctest::ReadText(log);
        EXPECT_EQ(CountOf(text, "Соединения закрыты при наибольшем числе"), row.told.size()) << text;
        size_t at = 0;
        for (const Told& t : row.told) {
            const std::string top = *t.top == '\0' ? std::string()
                                                    : std::string("; чаще всего с адреса: ") + t.top + " (" +
                                                          std::to_string(t.top_count) + ")";
            const std::string record = "чтобы освободить место: " + std::to_string(t.ended) +
                                       "; закрыто при приеме: " + std::to_string(t.closed) +
                                       "\nARKEM_MAX_WORKERS\nза секунд: " + std::to_string(t.span) + top +
                                       "; адрес приема соединений: 127.0.0.1:7000";
            at = text.find(record, at);
            EXPECT_NE(at, std::string::npos) << record << "\n---\n" << text;
            if (at == std::string::npos) break;
            ++at;
        }
    }
    QmSetClock(nullptr);
}

namespace {

// One connection ended or closed for room, by its address, on the clock.
struct RoomEvent {
    time_t now;
    std::string ip;
    bool ended;
};

// The flood of a scenario, from a seed: sources and when the clock moves on.
std::vector<RoomEvent> RoomFlood(int kind, std::mt19937& rng) {
    std::vector<RoomEvent> events;
    time_t now = 5000;
    auto add = [&](const std::string& ip) {
        // Now and then a second passes: records cut the flood anywhere.
        if (rng() % 1500 == 0) ++now;
        events.push_back({now, ip, rng() % 2 == 0});
    };
    auto one_off = [](size_t i) { return "11." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                         std::to_string(i & 255); };
    auto source = [](size_t i) { return "10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255); };
    switch (kind) {
        case 0: {  // thousands of single-use addresses, then one heavy source
            const size_t n = 1500 + rng() % 7000, heavy = 1 + rng() % 4000;
            for (size_t i = 0; i < n; ++i) add(one_off(i));
            for (size_t i = 0; i < heavy; ++i) add("10.9.9.9");
            break;
        }
        case 1: {  // two or more sources in strict turn
            const size_t k = 2 + rng() % 3, n = k * (500 + rng() % 3000);
            for (size_t i = 0; i < n; ++i) add(source(i % k));
            break;
        }
        case 2: {  // more sources than the table holds, rotating in bursts
            const size_t k = 900 + rng() % 1500, burst = 1 + rng() % 4, rounds = 2 + rng() % 4;
            for (size_t r = 0; r < rounds; ++r)
                for (size_t i = 0; i < k; ++i)
                    for (size_t b = 0; b < burst; ++b) add(source(i));
            break;
        }
        default: {  // a few heavy sources among single-use ones, mixed
            const size_t n = 3000 + rng() % 9000, heavy = 1 + rng() % 4;
            const unsigned share = 1 + rng() % 40;
            for (size_t i = 0; i < n; ++i) add(rng() % 100 < share ? source(rng() % heavy) : one_off(i));
            break;
        }
    }
    return events;
}

// The records of room made in a log, in their order: ended, closed, and the
// address named with its count ("" and 0 when none).
struct RoomTold {
    uint64_t ended = 0, closed = 0;
    std::string ip;
    uint64_t count = 0;
};

std::vector<RoomTold> RoomRecords(const std::string& text) {
    std::vector<RoomTold> out;
    const std::string ended_mark = "чтобы освободить место: ", closed_mark = "; закрыто при приеме: ",
                      top_mark = "; чаще всего с адреса: ";
    for (size_t at = text.find(ended_mark); at != std::string::npos; at = text.find(ended_mark, at + 1)) {
        RoomTold t;
        const size_t end = text.find("адрес приема соединений", at);
        const std::string record = text.substr(at, end - at);
        t.ended = std::stoull(record.substr(ended_mark.size()));
        t.closed = std::stoull(record.substr(record.find(closed_mark) + closed_mark.size()));
        const size_t top = record.find(top_mark);
        if (top != std::string::npos) {
            const size_t open = record.find(" (", top);
            t.ip = record.substr(top + top_mark.size(), open - top - top_mark.size());
            t.count = std::stoull(record.substr(open + 2));
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace

// A replay of floods that push more addresses through the record's table
// than it holds, against an exact count of each record's connections: a
// record names an address only when it came more often than every other
// among that record's connections, and never with more than it sent.
TEST(Refusals, RoomMadeNamesOnlyTheSureTopWithWhatItSurelySent) {
    QmSetClock(RefusalsNow);
    size_t named = 0;
    for (int kind = 0; kind < 4; ++kind) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed * 7919 + static_cast<unsigned>(kind));
            const std::vector<RoomEvent> events = RoomFlood(kind, rng);
            const std::string log = MakeTempDir("room_replay") + "/main.log";
            LogFileGlobal.SetLogFile(log.c_str());
            QmRefusals r;
            // What each record covers, as the one record a second cuts it.
            struct Window {
                std::map<std::string, uint64_t> by_ip;
                uint64_t ended = 0, closed = 0;
            };
            std::vector<Window> windows;
            Window open;
            bool written = false;
            time_t last = 0;
            for (const RoomEvent& e : events) {
                g_refusals_now = e.now;
                r.Room(e.ip + ":40000", "127.0.0.1:7000", e.ended);
                ++open.by_ip[e.ip];
                ++(e.ended ? open.ended : open.closed);
                if (written && e.now == last) continue;
                written = true;
                last = e.now;
                windows.push_back(std::move(open));
                open = Window();
            }
            r.Flush();
            if (open.ended + open.closed > 0) windows.push_back(std::move(open));
            LogFileGlobal.SetLogFile("");
            const std::vector<RoomTold> told = RoomRecords(svctest::ReadText(log));
            ASSERT_EQ(told.size(), windows.size());
            for (size_t i = 0; i < told.size(); ++i) {
                const Window& w = windows[i];
                EXPECT_EQ(told[i].ended, w.ended) << "record " << i;
                EXPECT_EQ(told[i].closed, w.closed) << "record " << i;
                if (told[i].ip.empty()) continue;
                ++named;
                const auto it = w.by_ip.find(told[i].ip);
                ASSERT_NE(it, w.by_ip.end()) << "record " << i << " names " << told[i].ip;
                EXPECT_LE(told[i].count, it->second) << "record " << i << " names " << told[i].ip;
                std::string rival;
                uint64_t rival_count = 0;
                for (const auto& [ip, count] : w.by_ip) {
                    if (ip == it->first || count < rival_count) continue;
                    rival = ip;
                    rival_count = count;
                }
                EXPECT_GT(it->second, rival_count) << "record " << i << " names " << it->first << " ("
                                                   << it->second << "), " << rival << " came " << rival_count
                                                   << " times";
            }
        }
    }
    // The replay is no empty check: most floods have a source to name.
    EXPECT_GT(named, 20u);
    QmSetClock(nullptr);
}
