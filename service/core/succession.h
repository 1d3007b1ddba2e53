#pragma once
// Who holds a thing that one connection at a time may hold (a TUN device, a
// login's work folders) when connections of the same peer come for it: the
// newest wins, at once. A newcomer that is not older than the holder, nor
// than the one already waiting, becomes the heir: a holder at work is asked
// to end, and an older heir gives way at once instead of waiting its turn.
// The holder's release hands the thing straight to the heir, so that nobody
// else takes it in between and no two newcomers can both lose it. The owner
// keeps one per thing under its own lock and wakes the waiting claims after
// every change; Who is what it knows of a claim's connection.

#include <atomic>
#include <cstdint>
#include <utility>

template <class Who>
struct QmSuccession {
    // One claim: its own number (no two claims share one), the age of its
    // connection (greater: newer; of equal ages the later claim wins) and
    // what the owner knows of it.
    struct Claim {
        uint64_t ticket = 0;
        uint64_t age = 0;
        Who who{};
    };
    enum Standing { kHolds, kWaits, kGivesWay };

    static uint64_t NextTicket() {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1) + 1;
    }

    // The first claim of a free thing: it holds it and works with it at once.
    void Start(Claim first) {
        holder = std::move(first);
        working = true;
        has_heir = false;
    }
    // A newcomer: true when it is the heir now (a holder at work is then to
    // be asked to end); false when the holder or the heir is newer, and the
    // newcomer gives way.
    bool Bid(Claim me) {
        if (holder.age > me.age || (has_heir && heir.age > me.age)) return false;
        heir = std::move(me);
        has_heir = true;
        return true;
    }
    // The holder lets go: true when the heir holds it now (and starts to
    // work once it sees so), false when nobody waits and the thing is free.
    bool HandOver() {
        if (!has_heir) return false;
        holder = std::move(heir);
        has_heir = false;
        working = false;
        return true;
    }
    // Where a waiting claim stands now. A claim that was handed the thing
    // while a newer one came meanwhile hands it on before it gives way.
    Standing Look(uint64_t ticket) {
        if (holder.ticket == ticket) {
            if (HandOver()) return kGivesWay;
            working = true;
            return kHolds;
        }
        return has_heir && heir.ticket == ticket ? kWaits : kGivesWay;
    }
    // A waiting claim that stops waiting (its stop, its deadline).
    void Withdraw(uint64_t ticket) {
        if (has_heir && heir.ticket == ticket) has_heir = false;
    }

    Claim holder;
    // The holder's take has returned: it works with the thing.
    bool working = false;
    bool has_heir = false;
    Claim heir;
};
