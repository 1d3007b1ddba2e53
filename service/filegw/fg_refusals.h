#pragma once
// What a receiving side keeps of the pairs it could not settle (neither
// delivered nor put into the error folder), so that a sender that offers
// the same pair again and again fills no log. A pair is its login (empty on
// the file client), its queue and its data file's name. Its first refusal
// for a cause is written in full; the refusals after it for the same cause
// are counted, and their count is written:
//   - when the cause changes (the old cause's count, then the new cause in
//     full),
//   - when the pair is taken at last (with the count of all its refusals),
//   - a minute after the pair's last record at the latest, by the next
//     refusal or by a connection waiting for its next pair (each second),
//   - and when a receiving connection ends.
// A pair quiet for a quarter of an hour, its count written, is forgotten (a
// later refusal is written in full again), and at most FG_REFUSALS_KEPT
// pairs are kept (the one refused longest ago goes first, its count
// written). The connections of both sides share one; each call takes its
// lock. Times are those of the refusals' clock (fg_pause_now), in seconds.
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

// The longest time between two records of a pair's refusals.
inline constexpr int64_t FG_REFUSALS_EVERY = 60;
// How long a pair with nothing left to write is remembered after its last
// refusal.
inline constexpr int64_t FG_REFUSALS_FORGET = 15 * 60;
// The most pairs remembered.
inline constexpr size_t FG_REFUSALS_KEPT = 1024;

// A pair as the records name it.
struct FgPairId {
    std::string login;
    std::string queue;
    std::string name;
    bool operator<(const FgPairId& o) const {
        return std::tie(login, queue, name) < std::tie(o.login, o.queue, o.name);
    }
};

// A record of a pair's refusals beside the first one in full.
struct FgRefusalNote {
    enum Kind {
        kStill,    // refused again for the same cause: the count so far
        kChanged,  // the cause changed: the count for the cause before
        kTaken,    // taken at last, after its refusals
    };
    Kind kind = kStill;
    FgPairId pair;
    std::string cause;   // the failure in words (for kTaken: the last cause)
    uint64_t since = 0;  // refusals since the pair's last record
    uint64_t total = 0;  // refusals for the cause (kTaken: of every cause)
    time_t first = 0;    // the first of them
    time_t last = 0;     // the last of them
};

class FgRefusalLog {
public:
    // A refusal of pair at now, for cause (key: what tells one cause from
    // another; words: the failure as the records say it). The records now
    // due go to notes; true when this refusal is to be written in full.
    bool Refused(const FgPairId& pair, const std::string& key, const std::string& words, time_t now,
                 std::vector<FgRefusalNote>& notes);
    // The pair was taken: when it had been refused, its note goes to notes
    // and it is forgotten.
    void Taken(const FgPairId& pair, std::vector<FgRefusalNote>& notes);
    // The counts a minute old at now go to notes; pairs long quiet are
    // forgotten. Does its work at most once a second of now.
    void Due(time_t now, std::vector<FgRefusalNote>& notes);
    // Every count not yet written goes to notes.
    void Flush(std::vector<FgRefusalNote>& notes);
    size_t Kept();

private:
    struct Counted {
        std::string key;
        std::string words;
        uint64_t total = 0;      // for this cause
        uint64_t all = 0;        // for every cause
        uint64_t since = 0;      // not yet written
        time_t first = 0;        // of this cause
        time_t last = 0;         // the last refusal
        time_t written = 0;      // the last record
    };
    static FgRefusalNote NoteOf(FgRefusalNote::Kind kind, const FgPairId& pair, Counted& c);
    // Makes room for one more pair (m_mutex held).
    void MakeRoom(std::vector<FgRefusalNote>& notes);

    std::mutex m_mutex;
    std::map<FgPairId, Counted> m_pairs;
    time_t m_looked = 0;
    bool m_looked_once = false;
};

// Writes a note into the main log.
void fg_write_refusal_note(const FgRefusalNote& note);
