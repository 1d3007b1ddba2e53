// What a receiving side keeps of the pairs it could not settle
// (fg_refusals.h): which refusal is written in full, and when the count of
// those after it is written, on times the test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filegw/fg_refusals.h"

namespace {

// One step: a refusal of a pair for a cause at a time, a take, a look for
// what is due, or the end of a connection; and what it must give.
struct RefusalStep {
    // Picks the FgRefusalLog call that Play makes for the step, and so which of the fields below
    // it reads.
    enum Op { kRefused, kTaken, kDue, kFlush } op;
    // Null in the kDue and kFlush steps, which concern no single pair; Play does not read it
    // there.
    const char* name;   // the pair's data file (kRefused, kTaken)
    // Must not be null in a kRefused step, since Play appends it to a std::string.
    const char* cause;  // kRefused
    // In seconds. The kTaken and kFlush steps hold 0 here, which Play never passes on: those two
    // calls take no time.
    time_t at;          // kRefused, kDue
    bool in_full;       // kRefused: written in full
    // The notes given: kind, pair, since, total.
    std::vector<std::tuple<FgRefusalNote::Kind, std::string, uint64_t, uint64_t>> notes;
};

// Login and queue are fixed, so in the table below the name alone tells one pair from another.
FgPairId PairOf(const char* name) { return FgPairId{"alice", "Q1", name}; }

// Runs the steps in order against one log, so each step's expected notes depend on all the steps
// before it.
void Play(FgRefusalLog& log, const std::vector<RefusalStep>& steps) {
    int n = 0;
    for (const RefusalStep& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // Fresh for each step, so that a note is matched to the very call that gave it.
        std::vector<FgRefusalNote> notes;
        switch (s.op) {
            case RefusalStep::kRefused:
                // The words passed differ with the cause, but the notes' text is not compared
                // below, only their kind, pair and counts.
                EXPECT_EQ(log.Refused(PairOf(s.name), s.cause, std::string("words of ") + s.cause, s.at, notes),
                          s.in_full);
                break;
            case RefusalStep::kTaken:
                log.Taken(PairOf(s.name), notes);
                break;
            case RefusalStep::kDue:
                log.Due(s.at, notes);
                break;
            case RefusalStep::kFlush:
                log.Flush(notes);
                break;
        }
        // A wrong number of notes ends this Play, as indexing s.notes below needs equal sizes; the
        // caller still goes on to its next case.
        ASSERT_EQ(notes.size(), s.notes.size());
        for (size_t i = 0; i < notes.size(); ++i) {
            const auto& [kind, name, since, total] = s.notes[i];
            EXPECT_EQ(notes[i].kind, kind) << i;
            EXPECT_EQ(notes[i].pair.name, name) << i;
            EXPECT_EQ(notes[i].pair.queue, "Q1") << i;
            EXPECT_EQ(notes[i].since, since) << i;
            EXPECT_EQ(notes[i].total, total) << i;
        }
    }
}

using K = FgRefusalNote::Kind;
using S = RefusalStep;

// In the expected notes, since leaves out the refusal written in full and total takes it in:
// refusals at 0, 10, 60 and 61 give since 3, total 4. A count is due only past 60 seconds, so 60
// gives nothing and 61 does.
TEST(FgRefusals, TheFirstRefusalInFullAndTheCountWhenItIsDue) {
    struct Case {
        const char* title;
        std::vector<RefusalStep> steps;
    };
    // Two cases turn on less plain arithmetic. After a change of cause, kChanged totals the old
    // cause alone (2, then 3), while kTaken totals them all: 2 + 3 + 1 = 6, with since 0 because
    // the last was written in full. For forgetting, a pair last refused at 1 is still known at
    // 901, exactly 900 seconds on, so that refusal is only counted; last refused at 901, it is
    // unknown by 1803.
    const Case cases[] = {
        {"refusals within the minute are counted; the one past it writes the count",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "disk", 10, false, {}},
          {S::kRefused, "a", "disk", 60, false, {}},
          {S::kRefused, "a", "disk", 61, false, {{K::kStill, "a", 3, 4}}},
          {S::kRefused, "a", "disk", 62, false, {}}}},
        {"a connection's look writes a count a minute old, once, and not before",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "disk", 5, false, {}},
          {S::kDue, nullptr, nullptr, 60, false, {}},
          {S::kDue, nullptr, nullptr, 61, false, {{K::kStill, "a", 1, 2}}},
          {S::kDue, nullptr, nullptr, 200, false, {}}}},
        {"a new cause: the old one's count, the new in full; and back",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "disk", 1, false, {}},
          {S::kRefused, "a", "signature", 2, true, {{K::kChanged, "a", 1, 2}}},
          {S::kRefused, "a", "signature", 3, false, {}},
          {S::kRefused, "a", "signature", 4, false, {}},
          {S::kRefused, "a", "disk", 5, true, {{K::kChanged, "a", 2, 3}}},
          {S::kTaken, "a", nullptr, 0, false, {{K::kTaken, "a", 0, 6}}}}},
        {"a new cause with nothing left to count writes only the new one",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "signature", 1, true, {}}}},
        {"taken: the count not yet written and the refusals of every cause",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "disk", 1, false, {}},
          {S::kTaken, "a", nullptr, 0, false, {{K::kTaken, "a", 1, 2}}},
          {S::kTaken, "a", nullptr, 0, false, {}},
          {S::kRefused, "a", "disk", 2, true, {}}}},
        {"a pair never refused is taken without a note",
         {{S::kRefused, "a", "disk", 0, true, {}}, {S::kTaken, "b", nullptr, 0, false, {}}}},
        {"pairs are counted apart",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "b", "disk", 30, true, {}},
          {S::kRefused, "a", "disk", 31, false, {}},
          {S::kRefused, "b", "disk", 32, false, {}},
          {S::kDue, nullptr, nullptr, 61, false, {{K::kStill, "a", 1, 2}}},
          {S::kDue, nullptr, nullptr, 91, false, {{K::kStill, "b", 1, 2}}}}},
        {"the end of a connection writes every count left, whatever its age",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "disk", 1, false, {}},
          {S::kRefused, "b", "disk", 1, true, {}},
          {S::kFlush, nullptr, nullptr, 0, false, {{K::kStill, "a", 1, 2}}},
          {S::kFlush, nullptr, nullptr, 0, false, {}}}},
        {"a quarter of an hour quiet, its count written: forgotten, the next refusal in full",
         {{S::kRefused, "a", "disk", 0, true, {}},
          {S::kRefused, "a", "disk", 1, false, {}},
          {S::kDue, nullptr, nullptr, 15 * 60, false, {{K::kStill, "a", 1, 2}}},
          {S::kDue, nullptr, nullptr, 15 * 60 + 1, false, {}},
          {S::kRefused, "a", "disk", 15 * 60 + 1, false, {}},
          {S::kDue, nullptr, nullptr, 30 * 60 + 2, false, {{K::kStill, "a", 1, 3}}},
          {S::kRefused, "a", "disk", 30 * 60 + 3, true, {}}}},
        {"a clock set back writes the count at once",
         {{S::kRefused, "a", "disk", 1000, true, {}},
          {S::kRefused, "a", "disk", 900, false, {{K::kStill, "a", 1, 2}}},
          {S::kRefused, "a", "disk", 901, false, {}},
          {S::kDue, nullptr, nullptr, 800, false, {{K::kStill, "a", 1, 3}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A new log for each case: nearly all of them use pair "a", whose first refusal must find
        // nothing remembered.
        FgRefusalLog log;
        Play(log, c.steps);
    }
}

// Past FG_REFUSALS_KEPT pairs the one refused longest ago goes, its count
// written; the others keep theirs.
TEST(FgRefusals, AFullMemoryLetsTheLongestQuietPairGo) {
    // The calls below share one notes vector, so a note given at any point of the filling would
    // show afterwards.
    FgRefusalLog log;
    std::vector<FgRefusalNote> notes;
    for (size_t i = 0; i < FG_REFUSALS_KEPT; ++i) {
        const std::string name = "f" + std::to_string(i);
        // f0 alone is refused at 5 and the rest at 10, which makes it the one quiet longest.
        const time_t at = i == 0 ? 5 : 10;
        EXPECT_TRUE(log.Refused(FgPairId{"", "Q1", name}, "disk", "disk", at, notes));
        // The second refusal leaves each pair one refusal not yet written, so that letting it go
        // has a count to give.
        EXPECT_FALSE(log.Refused(FgPairId{"", "Q1", name}, "disk", "disk", at, notes));
    }
    // Filling the memory exactly to its limit pushes nobody out.
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(log.Kept(), FG_REFUSALS_KEPT);
    // At 11 the count of f0 is only 6 seconds old, far from due, so the note comes from its being
    // let go.
    EXPECT_TRUE(log.Refused(FgPairId{"", "Q1", "newcomer"}, "disk", "disk", 11, notes));
    EXPECT_EQ(log.Kept(), FG_REFUSALS_KEPT);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].pair.name, "f0");
    EXPECT_EQ(notes[0].since, 1u);
    // Emptied so that the size checked next tells of the following call alone.
    notes.clear();
    // f0 comes anew, in full; another goes for it.
    EXPECT_TRUE(log.Refused(FgPairId{"", "Q1", "f0"}, "disk", "disk", 12, notes));
    // The pairs refused at 10 tie for the longest quiet, so only the number of notes is checked,
    // not whose count it is.
    EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
