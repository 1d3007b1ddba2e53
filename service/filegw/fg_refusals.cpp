// The file gateway: what a receiving side keeps of the pairs it could not
// settle, and the records of their counts (fg_refusals.h).
#include "filegw/fg_refusals.h"

#include "filegw/fg_names.h"
#include "qm_file.h"
#include "qm_info.h"

// Reading the counters also starts since again from zero, so a note made here has to reach the
// caller's notes or its refusals are never reported. The callers hold m_mutex. It leaves written
// alone: Refused and Due set that themselves.
FgRefusalNote FgRefusalLog::NoteOf(FgRefusalNote::Kind kind, const FgPairId& pair, Counted& c) {
    FgRefusalNote note;
    note.kind = kind;
    note.pair = pair;
    note.cause = c.words;
    note.since = c.since;
    // total restarts when the cause changes and all does not: three refusals for one cause, then
    // two for another, give 2 in a kStill note and 5 in a kTaken one.
    note.total = kind == FgRefusalNote::kTaken ? c.all : c.total;
    note.first = c.first;
    note.last = c.last;
    c.since = 0;
    return note;
}

void FgRefusalLog::MakeRoom(std::vector<FgRefusalNote>& notes) {
    // Refused calls this before it inserts, so the map never grows past the limit; the search
    // through all pairs runs only when it is full.
    if (m_pairs.size() < FG_REFUSALS_KEPT) return;
    auto oldest = m_pairs.begin();
    for (auto it = m_pairs.begin(); it != m_pairs.end(); ++it) {
        if (it->second.last < oldest->second.last) oldest = it;
    }
    // The note is taken before the erase, which destroys the key and counters it copies.
    if (oldest->second.since != 0) notes.push_back(NoteOf(FgRefusalNote::kStill, oldest->first, oldest->second));
    m_pairs.erase(oldest);
}

bool FgRefusalLog::Refused(const FgPairId& pair, const std::string& key, const std::string& words, time_t now,
                           std::vector<FgRefusalNote>& notes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pairs.find(pair);
    // Causes are told apart by key alone: other words under the same key are counted, and the
    // words first kept stay.
    if (it != m_pairs.end() && it->second.key != key) {
        // A new cause: the count of the one before, then the new in full.
        Counted& c = it->second;
        // This must come before the fields are overwritten, as the note carries the old cause's
        // words, total and times.
        if (c.since != 0) notes.push_back(NoteOf(FgRefusalNote::kChanged, pair, c));
        c.key = key;
        c.words = words;
        c.total = 1;
        c.all += 1;
        c.first = c.last = c.written = now;
        return true;
    }
    if (it == m_pairs.end()) {
        MakeRoom(notes);
        Counted c;
        c.key = key;
        c.words = words;
        c.total = c.all = 1;
        c.first = c.last = c.written = now;
        m_pairs.emplace(pair, c);
        // True makes this refusal the caller's to write in full, so it is left out of since.
        return true;
    }
    Counted& c = it->second;
    ++c.total;
    ++c.all;
    ++c.since;
    c.last = now;
    // A clock set back writes at once rather than never.
    if (now < c.written || now - c.written > FG_REFUSALS_EVERY) {
        notes.push_back(NoteOf(FgRefusalNote::kStill, pair, c));
        c.written = now;
    }
    return false;
}

void FgRefusalLog::Taken(const FgPairId& pair, std::vector<FgRefusalNote>& notes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pairs.find(pair);
    if (it == m_pairs.end()) return;
    // Unlike the other notes, this one is made even when since is 0.
    notes.push_back(NoteOf(FgRefusalNote::kTaken, pair, it->second));
    m_pairs.erase(it);
}

void FgRefusalLog::Due(time_t now, std::vector<FgRefusalNote>& notes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_looked_once tells a first call at time 0 from a repeated one.
    if (m_looked_once && now == m_looked) return;
    m_looked_once = true;
    m_looked = now;
    for (auto it = m_pairs.begin(); it != m_pairs.end();) {
        Counted& c = it->second;
        const bool back = now < c.written;
        if (c.since != 0 && (back || now - c.written > FG_REFUSALS_EVERY)) {
            notes.push_back(NoteOf(FgRefusalNote::kStill, it->first, c));
            c.written = now;
        }
        // Tested after the note above has zeroed since, so one pass can both report and forget a
        // pair.
        if (c.since == 0 && now > c.last && now - c.last > FG_REFUSALS_FORGET) {
            it = m_pairs.erase(it);
        } else {
            ++it;
        }
    }
}

void FgRefusalLog::Flush(std::vector<FgRefusalNote>& notes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [pair, c] : m_pairs) {
        // The pairs stay, with total and written unchanged, so later refusals go on counting.
        if (c.since != 0) notes.push_back(NoteOf(FgRefusalNote::kStill, pair, c));
    }
}

size_t FgRefusalLog::Kept() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pairs.size();
}

void fg_write_refusal_note(const FgRefusalNote& note) {
    QmInfo info;
    switch (note.kind) {
        case FgRefusalNote::kStill:
            info.AddRow("Предупреждение",
                        "Получатель по-прежнему не может принять пару файлов: отказы по той же причине");
            break;
        case FgRefusalNote::kChanged:
            info.AddRow("Предупреждение",
                        "Причина отказа в приеме пары файлов изменилась: отказы по прежней причине");
            break;
        case FgRefusalNote::kTaken:
            info.AddRow("Пара файлов принята после отказов", fg_printable(note.pair.name));
            break;
    }
    // A kTaken note has already named the file in its first row.
    if (note.kind != FgRefusalNote::kTaken) info.AddRow("Файл", fg_printable(note.pair.name));
    info.AddRow("Очередь", fg_printable(note.pair.queue));
    if (!note.pair.login.empty()) info.AddRow("Логин", fg_printable(note.pair.login));
    info.AddRow(note.kind == FgRefusalNote::kTaken ? "Последняя причина отказа" : "Причина отказа", note.cause);
    info.AddRow("Отказов с предыдущей записи", note.since);
    info.AddRow("Отказов всего", note.total);
    info.AddRow("Первый отказ", QmInfo::GetDateAndTime(note.first));
    info.AddRow("Последний отказ", QmInfo::GetDateAndTime(note.last));
    LogFileGlobal.PrintInfoInLogFile(info);
}
