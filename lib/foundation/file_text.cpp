// QmFile: UTF-8 texts. Stepping by characters, case-folding of the Latin and
// Russian letters, masks with "*" and "?", cuts, trims, splits, searches and
// hexadecimal texts. Nothing here keeps state between calls.
#include <algorithm>
#include <cstring>

#include "qm_file.h"

namespace {

// None of these four bytes can be part of a multi-byte character, so the trims may work on bytes.
// A zero byte is not blank and stops a trim.
inline bool IsBlankByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The cast matters where plain char is signed: a byte such as D0 would otherwise be negative and
// fail each comparison with 0x80 and above.
inline unsigned char At(const std::string& text, uint64_t i) { return static_cast<unsigned char>(text[i]); }

// Case-folds one character in place. The table has 59 pairs: A-Z/a-z and
// the 33 Russian letters (capitals D0 90..D0 AF and D0 81 "Ё", small letters
// D0 B0..D0 BF, D1 80..D1 8F and D1 91 "ё"); both forms have equal length.
void UpperChar(std::string& text, uint64_t pos, uint64_t len) {
    // The caller must pass a whole character, as FoldCase does after NextUtf8 has succeeded;
    // reading pos + 1 for a length of 2 relies on that.
    unsigned char b0 = At(text, pos);
    if (len == 1) {
        if (b0 >= 'a' && b0 <= 'z') text[pos] = static_cast<char>(b0 - 32);
        return;
    }
    if (len != 2) return;
    unsigned char b1 = At(text, pos + 1);
    if (b0 == 0xD0 && b1 >= 0xB0 && b1 <= 0xBF) {
        text[pos + 1] = static_cast<char>(b1 - 0x20);  // а..п -> А..П
    } else if (b0 == 0xD1 && b1 >= 0x80 && b1 <= 0x8F) {
        text[pos] = static_cast<char>(0xD0);  // р..я -> Р..Я
        // The small letters lie across two lead bytes, so this half changes both bytes: "р" D1 80
        // becomes D0 A0, and "я" D1 8F becomes D0 AF.
        text[pos + 1] = static_cast<char>(b1 + 0x20);
    } else if (b0 == 0xD1 && b1 == 0x91) {
        text[pos] = static_cast<char>(0xD0);  // ё -> Ё
        text[pos + 1] = static_cast<char>(0x81);
    }
}

// The inverse of UpperChar over the same pairs; a character outside the table stays as it is.
void LowerChar(std::string& text, uint64_t pos, uint64_t len) {
    unsigned char b0 = At(text, pos);
    if (len == 1) {
        if (b0 >= 'A' && b0 <= 'Z') text[pos] = static_cast<char>(b0 + 32);
        return;
    }
    // The Russian capitals of the table all begin with D0, so one test of the lead byte is enough
    // here, while UpperChar has to look at both D0 and D1.
    if (len != 2 || b0 != 0xD0) return;
    unsigned char b1 = At(text, pos + 1);
    if (b1 >= 0x90 && b1 <= 0x9F) {
        text[pos + 1] = static_cast<char>(b1 + 0x20);  // А..П -> а..п
    } else if (b1 >= 0xA0 && b1 <= 0xAF) {
        text[pos] = static_cast<char>(0xD1);  // Р..Я -> р..я
        text[pos + 1] = static_cast<char>(b1 - 0x20);
    } else if (b1 == 0x81) {
        text[pos] = static_cast<char>(0xD1);  // Ё -> ё
        text[pos + 1] = static_cast<char>(0x91);
    }
}

// Case-folds a copy of text character by character with fold(copy, pos,
// len); at an invalid sequence the rest of the copy stays as it is.
template <class Fold>
std::string FoldCase(const std::string& text, Fold fold) {
    // The fold writes into the string being walked. That works because both forms of a letter have
    // the same length, so pos and len still fit after the write.
    std::string out = text;
    uint64_t pos = 0, len = 0;
    while (QmFile::NextUtf8(out, pos, len)) fold(out, pos, len);
    return out;
}

// Steps over n characters from the start; the pair is left on the last one
// read, which is (0, 0) for n = 0. Returns how many were read.
uint64_t StepChars(const std::string& text, uint64_t n, uint64_t& pos, uint64_t& len) {
    pos = 0;
    len = 0;
    uint64_t count = 0;
    while (count < n && QmFile::NextUtf8(text, pos, len)) ++count;
    return count;
}

// Mask pieces between the stars, empty pieces dropped.
std::vector<std::string> MaskPieces(const std::string& mask) {
    // For "a**b*" the pieces are "a" and "b": the gap between the two stars and the one after the
    // last star are empty and add nothing.
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= mask.size()) {
        size_t star = mask.find('*', start);
        // Taking the end of the mask as a last star lets the final piece go through the same code;
        // start then becomes size + 1, which ends the loop.
        if (star == std::string::npos) star = mask.size();
        if (star > start) pieces.push_back(mask.substr(start, star - start));
        start = star + 1;
    }
    return pieces;
}

}  // namespace

// ---- characters, case and comparison ---------------------------------------

bool QmFile::NextUtf8(const std::string& text, uint64_t& pos, uint64_t& len) {
    // The pair is both input and output: it comes in as the character last read and goes out as
    // the next one. A walk therefore starts from (0, 0), and the next character begins at pos +
    // len.
    const uint64_t size = text.size();
    const uint64_t s = pos + len;
    if (s >= size) return false;
    const unsigned char b = At(text, s);
    uint64_t n;
    // A zero byte ends the text here, even when the string holds more bytes after it, so the
    // functions built on this walk stop there too.
    if (b == 0)
        return false;
    else if (b < 0x80)
        n = 1;
    else if (b < 0xC0)
        return false;
    else if (b < 0xE0)
        n = 2;
    else if (b < 0xF0)
        n = 3;
    else if (b < 0xF8)
        n = 4;
    else
        return false;
    // Only the shape is checked, a lead byte followed by enough bytes in 80..BF. Utf8Sequence
    // further down is stricter about which sequences it takes.
    for (uint64_t i = 1; i < n; ++i) {
        if (s + i >= size) return false;
        const unsigned char c = At(text, s + i);
        if (c < 0x80 || c > 0xBF) return false;
    }
    // The pair changes only on success. After a false return the caller still holds the last good
    // character, which StepChars and the cuts built on it depend on.
    pos = s;
    len = n;
    return true;
}

// Counts up to the first zero byte or malformed sequence, not necessarily to the end: the bytes 61
// 62 FF 63 give 2.
uint64_t QmFile::NumberUtf8(const std::string& text) {
    uint64_t pos = 0, len = 0, count = 0;
    while (NextUtf8(text, pos, len)) ++count;
    return count;
}

// The walk does not say why it stopped, so the lengths are added up: they equal the size only if
// it reached the end. An empty text passes; one with a zero byte inside does not.
bool QmFile::IsUtf8String(const std::string& text) {
    uint64_t pos = 0, len = 0, covered = 0;
    while (NextUtf8(text, pos, len)) covered += len;
    return covered == text.size();
}

std::string QmFile::UpperUtf8(const std::string& text) {
    return QmLadder("QmFile::UpperUtf8", [&] { return FoldCase(text, UpperChar); });
}

std::string QmFile::LowerUtf8(const std::string& text) {
    return QmLadder("QmFile::LowerUtf8", [&] { return FoldCase(text, LowerChar); });
}

// Without exact, both sides are folded to capitals first. Folding stops at a malformed sequence,
// so from there on the texts are compared byte for byte.
bool QmFile::CompareUtf8(const std::string& a, const std::string& b, bool exact) {
    return QmLadder("QmFile::CompareUtf8", [&] {
        if (a.empty() || b.empty()) return a.empty() && b.empty();
        if (exact) return a == b;
        return UpperUtf8(a) == UpperUtf8(b);
    });
}

// The extension is a plain suffix, and a dot counts only if ext contains it: "photo.jpg" passes
// for ".jpg", "jpg" and "pg" alike. An empty ext accepts every name.
bool QmFile::IsFileExt(const std::string& name, const std::string& ext, bool exact) {
    return QmLadder("QmFile::IsFileExt", [&] {
        if (ext.empty()) return true;
        const std::string n = exact ? name : UpperUtf8(name);
        const std::string e = exact ? ext : UpperUtf8(ext);
        // Only the last occurrence can touch the end, hence rfind: in "a.txt.txt" it finds ".txt"
        // at 5, and 5 + 4 is the size 9.
        size_t p = n.rfind(e);
        return p != std::string::npos && p + e.size() == n.size();
    });
}

// ---- masks ---------------------------------------------------------------------

bool QmFile::CompareSymbolWithQuestion(const std::string& text, uint64_t pos, uint64_t len, const std::string& piece,
                                       uint64_t piece_pos, uint64_t piece_len) {
    // A character that does not lie inside its text matches nothing.
    if (piece_pos > piece.size() || piece_len > piece.size() - piece_pos) return false;
    // Testing by subtraction, after pos is known to be within the size, keeps a very large pos +
    // len from wrapping round and passing.
    if (pos > text.size() || len > text.size() - pos) return false;
    // The question mark is special only in the piece; it takes one character of whatever byte
    // length. In the text it is an ordinary character.
    if (piece_len > 0 && piece[piece_pos] == '?') return true;
    if (len != piece_len) return false;
    return len == 0 || std::memcmp(text.data() + pos, piece.data() + piece_pos, len) == 0;
}

// Walks the piece and the text side by side, starting at the text character given by pos and len.
// The bytes of text covered are added to matched, so the caller sets it to 0 first, and after a
// false return it may hold a partial sum.
bool QmFile::CompareMaskWithQuestion(const std::string& text, uint64_t pos, uint64_t len, const std::string& piece,
                                     uint64_t& matched) {
    uint64_t ppos = 0, plen = 0;
    if (!NextUtf8(piece, ppos, plen)) return false;
    uint64_t tpos = pos, tlen = len;
    for (;;) {
        if (!CompareSymbolWithQuestion(text, tpos, tlen, piece, ppos, plen)) return false;
        // The text's length is added, not the piece's, because they can differ: "а?" has 3 bytes
        // but covers the 4 bytes of "ая".
        matched += tlen;
        // The piece is advanced before the text, so a piece that ends together with the text still
        // matches. In the other order the text would run out first and the answer would be false.
        if (!NextUtf8(piece, ppos, plen)) return true;
        if (!NextUtf8(text, tpos, tlen)) return false;
    }
}

// Tries each character of the text as a start and reports the leftmost match as a byte offset and
// byte length. When nothing matches, pos and len keep the caller's values.
bool QmFile::FindMaskWithQuestion(const std::string& text, const std::string& piece, uint64_t& pos, uint64_t& len) {
    if (text.empty()) return false;
    uint64_t tpos = 0, tlen = 0;
    while (NextUtf8(text, tpos, tlen)) {
        uint64_t matched = 0;
        if (CompareMaskWithQuestion(text, tpos, tlen, piece, matched)) {
            pos = tpos;
            len = matched;
            return true;
        }
    }
    return false;
}

// Tests whether the last characters of the text match the piece. The start is found by counting
// characters, since a question mark may cover one to four bytes and the piece's byte length says
// nothing about the offset.
bool QmFile::MatchMaskWithEndStr(const std::string& text, const std::string& piece) {
    return QmLadder("QmFile::MatchMaskWithEndStr", [&] {
        const uint64_t k = NumberUtf8(piece);
        if (k < 1) return false;
        const uint64_t count = NumberUtf8(text);
        // Also keeps the unsigned count - k below from wrapping round.
        if (count < k) return false;
        uint64_t pos = 0, len = 0;
        // Stands on the first character of the tail: for "abcd" and "?d" the count is 4 and k is
        // 2, so three steps lead to "c", and the comparison covers "cd".
        StepChars(text, count - k + 1, pos, len);
        uint64_t matched = 0;
        return CompareMaskWithQuestion(text, pos, len, piece, matched);
    });
}

bool QmFile::IsOnlyAsterisk(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c == 0) break;
        if (c != '*') return false;
    }
    return true;
}

bool QmFile::CompareMaskUtf8(const std::string& text, const std::string& mask, bool exact) {
    return QmLadder("QmFile::CompareMaskUtf8", [&] {
        if (mask.empty()) return text.empty();
        // This has to come before the test for an empty text, because a mask made of stars matches
        // an empty text as well.
        if (IsOnlyAsterisk(mask)) return true;
        if (text.empty()) return false;
        const std::string t = exact ? text : UpperUtf8(text);
        const std::string m = exact ? mask : UpperUtf8(mask);
        // A star at either end frees that end of the text; without it the first piece is tied to
        // the start, or the last piece to the end.
        const bool star_first = m.front() == '*';
        const bool star_last = m.back() == '*';
        const std::vector<std::string> pieces = MaskPieces(m);
        const size_t n = pieces.size();
        // One pass from the left: each piece takes its leftmost place after
        // the one before it, and the last piece must also fit the end.
        std::string rest = t;
        // With "a*b" on "axbxb", "a" is found at 0 and leaves "xbxb"; "b" is found at 1 and also
        // fits the end, so the text matches.
        for (size_t i = 0; i < n; ++i) {
            uint64_t pos = 0, len = 0;
            if (!FindMaskWithQuestion(rest, pieces[i], pos, len)) return false;
            // The search returns the leftmost place, so a position other than 0 proves that the
            // piece does not match at the start.
            if (i == 0 && !star_first && pos != 0) return false;
            // The end is tested on what earlier pieces left over, so two pieces cannot share
            // characters: "ab*b" does not match "ab".
            if (i == n - 1 && !star_last && !MatchMaskWithEndStr(rest, pieces[i])) return false;
            rest.erase(0, pos + len);
            // A mask without stars must cover the whole text. "ab" on "abab" passes both end
            // tests, and only the leftover "ab" shows that it does not match.
            if (n == 1 && !star_first && !star_last && !rest.empty()) return false;
        }
        return true;
    });
}

// ---- cutting by characters and bytes ------------------------------------------------

void QmFile::ShiftBeginUtf8(std::string& text, uint64_t n) {
    QmLadder("QmFile::ShiftBeginUtf8", [&] {
        if (n == 0) return;
        uint64_t pos = 0, len = 0;
        // If the text has fewer than n characters, the pair stays on the last one that could be
        // read, and the erase removes everything up to and including it.
        StepChars(text, n, pos, len);
        text.erase(0, pos + len);
    });
}

void QmFile::CuttingEndUtf8(std::string& text, uint64_t n) {
    QmLadder("QmFile::CuttingEndUtf8", [&] {
        if (n == 0) return;
        const uint64_t count = NumberUtf8(text);
        // Besides handling a cut of the whole text, this keeps count - n from wrapping round.
        if (n >= count) {
            text.clear();
            return;
        }
        uint64_t pos = 0, len = 0;
        // The walk goes forward only, so the cut is found by counting the characters to keep: for
        // "привет" and n = 2, four steps end at pos 6, len 2, and the erase from byte 8 leaves
        // "прив".
        StepChars(text, count - n, pos, len);
        text.erase(pos + len);
    });
}

// Here n is a limit in characters, while CutFileNameUpToNChars takes its limit in bytes.
void QmFile::CuttingEndIfMoreUtf8(std::string& text, uint64_t n) {
    QmLadder("QmFile::CuttingEndIfMoreUtf8", [&] {
        const uint64_t count = NumberUtf8(text);
        if (count > n) CuttingEndUtf8(text, count - n);
    });
}

void QmFile::CutFileNameUpToNChars(std::string& text, uint64_t n) {
    QmLadder("QmFile::CutFileNameUpToNChars", [&] {
        // The limit is compared with the size in bytes. The result is the longest run of whole
        // characters that fits: "файл" has 8 bytes, and with n = 5 it becomes "фа", 4 bytes.
        if (text.size() <= n) return;
        uint64_t pos = 0, len = 0, end = 0;
        for (;;) {
            // An invalid sequence before the cut point leaves the text as it is.
            if (!NextUtf8(text, pos, len)) return;
            if (pos + len > n) break;
            end = pos + len;
        }
        text.resize(end);
    });
}

void QmFile::ReplaceFileNameIllegalSimbos(std::string& name) {
    // Bytes below 0x80 never occur inside a multi-byte character, so a walk
    // over bytes replaces exactly the one-byte characters of the set, and it
    // does not stop at an invalid sequence: a "/" after one is replaced too.
    for (char& ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 0x01 && c <= 0x1F) || std::strchr("\"%'*/:<>?\\|", c) != nullptr) {
            // strchr also finds the zero that ends its set, so a zero byte gets this far and is
            // left unchanged here.
            if (c != 0) ch = '_';
        }
    }
}

// ---- blanks, bytes and plain C strings ---------------------------------------------

void QmFile::TrancatedLeft(std::string& text) {
    QmLadder("QmFile::TrancatedLeft", [&] {
        size_t i = 0;
        while (i < text.size() && text[i] != 0 && IsBlankByte(At(text, i))) ++i;
        text.erase(0, i);
    });
}

void QmFile::TrancatedRight(std::string& text) {
    QmLadder("QmFile::TrancatedRight", [&] {
        // The length is worked out first and the text cut once; testing n > 0 before reading byte
        // n - 1 covers empty and all-blank texts.
        size_t n = text.size();
        while (n > 0 && IsBlankByte(At(text, n - 1))) --n;
        text.resize(n);
    });
}

void QmFile::TrancatedAll(std::string& text) {
    TrancatedLeft(text);
    TrancatedRight(text);
}

std::string QmFile::DelAllSimbolsFromString(std::string text, char c) {
    // The match is by byte, so an ASCII c leaves multi-byte characters whole.
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

std::string QmFile::InsertSepToString(std::string text, const char* separator, uint64_t n) {
    // A piece length of 0 keeps the text as one piece.
    if (n == 0 || text.size() <= n) return text;
    const char* sep = separator != nullptr ? separator : "";
    std::string out;
    out.reserve(text.size() + (text.size() / n) * std::strlen(sep));
    // n counts bytes. The separator goes before each piece except the first, so none trails:
    // "abcdefg" with "-" and 3 gives "abc-def-g".
    for (size_t i = 0; i < text.size(); i += n) {
        if (i != 0) out += sep;
        out.append(text, i, n);
    }
    return out;
}

// Takes away one byte per occurrence, not the whole of sub, so a run shrinks to just under a
// match: with "//", "a///b" becomes "a//b" and then "a/b". Each pass shortens the text, so the
// loop ends.
void QmFile::CleanSubStr(std::string& text, const char* sub) {
    QmLadder("QmFile::CleanSubStr", [&] {
        if (sub == nullptr || *sub == 0) return;
        const size_t n = std::strlen(sub);
        size_t from = 0;
        size_t p;
        while ((p = text.find(sub, from, n)) != std::string::npos) {
            text.erase(p, 1);
            // A removal can only create a new occurrence that starts at most
            // n - 1 bytes before it.
            from = p >= n - 1 ? p - (n - 1) : 0;
        }
    });
}

// Replaces the first occurrence only and returns false when there is none. An empty src is found
// at 0, so dst is then put in front of the text.
bool QmFile::StrReplaceSrcOnDstLeft(std::string& text, std::string src, std::string dst) {
    return QmLadder("QmFile::StrReplaceSrcOnDstLeft", [&] {
        size_t p = text.find(src);
        if (p == std::string::npos) return false;
        text.replace(p, src.size(), dst);
        return true;
    });
}

bool QmFile::IsEmptyString(const char* text) {
    return text == nullptr || is_blank_text(text);
}

// A null pointer is treated like an empty text: neither has a byte of 0x80 or above.
bool QmFile::IsAnsiString(const char* text) {
    if (text == nullptr) return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p >= 0x80) return false;
    return true;
}

// ---- splitting and searching -------------------------------------------------------

void QmFile::SplitStringLeft(std::string text, const char* separator, std::vector<std::string>& list) {
    QmLadder("QmFile::SplitStringLeft", [&] {
        // The text is a copy, so it may come from an element of list. The separator is a bare
        // pointer, still read after this clear, and must not point into list.
        list.clear();
        if (separator == nullptr || *separator == 0 || text.empty()) return;
        const size_t n = std::strlen(separator);
        size_t start = 0;
        for (;;) {
            size_t p = text.find(separator, start, n);
            if (p == std::string::npos) {
                list.push_back(text.substr(start));
                return;
            }
            list.push_back(text.substr(start, p - start));
            start = p + n;
            // A separator at the very end leaves a final empty piece: "a,,b," gives "a", "", "b"
            // and "".
            if (start >= text.size()) {
                list.emplace_back();
                return;
            }
        }
    });
}

// Gives the pieces from last to first: "a,b,c" becomes "c", "b", "a". Unlike SplitStringLeft, it
// adds no empty piece for a separator at the very start: ",a" gives just "a".
void QmFile::SplitStringRight(std::string text, const char* separator, std::vector<std::string>& list) {
    QmLadder("QmFile::SplitStringRight", [&] {
        list.clear();
        if (separator == nullptr || *separator == 0) return;
        const size_t n = std::strlen(separator);
        size_t end = text.size();
        while (end > 0) {
            // Starting at end - n keeps the match wholly before the piece already taken; the test
            // of end >= n stops that subtraction from wrapping round.
            size_t p = end >= n ? text.rfind(separator, end - n, n) : std::string::npos;
            if (p == std::string::npos) {
                list.push_back(text.substr(0, end));
                return;
            }
            list.push_back(text.substr(p + n, end - p - n));
            end = p;
        }
    });
}

void QmFile::SplitLowerStringLeft(std::string text, const char* separator, std::vector<std::string>& list) {
    // Only the text is lowered; the separator is searched for as given, so it should be passed in
    // small letters.
    SplitStringLeft(LowerUtf8(text), separator, list);
}

void QmFile::SplitLowerStringRight(std::string text, const char* separator, std::vector<std::string>& list) {
    SplitStringRight(LowerUtf8(text), separator, list);
}

// Splits at the first separator and trims both halves; later separators stay in the right one:
// "key = a=b" with "=" gives "key" and "a=b". Without a separator both halves are empty and the
// result is false.
bool QmFile::SplitSubStringLeft(std::string text, std::string separator, std::string& left, std::string& right) {
    return QmLadder("QmFile::SplitSubStringLeft", [&] {
        left.clear();
        right.clear();
        if (text.empty()) return false;
        size_t p = text.find(separator);
        if (p == std::string::npos) return false;
        left = text.substr(0, p);
        right = text.substr(p + separator.size());
        TrancatedAll(left);
        TrancatedAll(right);
        return true;
    });
}

void QmFile::SplitBlockOnSubStrings(std::string block, std::vector<std::string>& lines, bool stop) {
    QmLadder("QmFile::SplitBlockOnSubStrings", [&] {
        lines.clear();
        size_t start = 0;
        size_t p;
        // A line is stored once its newline is found, so "a\nb" gives just "a". The trim also
        // removes the "\r" of a "\r\n" ending.
        while ((p = block.find('\n', start)) != std::string::npos) {
            std::string line = block.substr(start, p - start);
            TrancatedAll(line);
            // With stop set, the first blank line ends the work and is not stored itself; without
            // it blank lines are kept as empty entries.
            if (stop && line.empty()) return;
            lines.push_back(std::move(line));
            start = p + 1;
        }
    });
}

// pos is the caller's cursor: start it at 0 and call until false. "a\r\nb" gives "a" with pos 3,
// then "b" with pos 4, then false. A newline at the very end adds no empty line.
bool QmFile::FindNextLine(const std::string& text, uint64_t& pos, std::string& line) {
    return QmLadder("QmFile::FindNextLine", [&] {
        line.clear();
        if (pos >= text.size()) return false;
        size_t p = text.find('\n', pos);
        if (p == std::string::npos) {
            line = text.substr(pos);
            pos = text.size();
            return true;
        }
        size_t end = p;
        // Testing end > pos keeps the look back inside the current line, and off index -1 when the
        // text begins with a newline.
        if (end > pos && text[end - 1] == '\r') --end;
        line = text.substr(pos, end - pos);
        pos = p + 1;
        return true;
    });
}

bool QmFile::FindSubString(const std::string& text, uint64_t& pos, std::string open, std::string close,
                           std::string& content, bool escape) {
    return QmLadder("QmFile::FindSubString", [&] {
        content.clear();
        // An empty marker is found everywhere and would never let the walk
        // move on: there is no marked piece.
        if (open.empty() || close.empty()) return false;
        // The search runs on a copy of pos, so the caller's value moves only on success, to just
        // past the closing marker: with "<" and ">", "x <a>" gives "a" and pos 5.
        uint64_t s = pos;
        for (;;) {
            size_t o = text.find(open, s);
            if (o == std::string::npos) return false;
            s = o + open.size();
            if (escape && o > 0 && text[o - 1] == '\\') continue;
            size_t c = text.find(close, s);
            if (c == std::string::npos) return false;
            // A closing marker after a backslash does not close the piece; it is passed over and
            // stays in content, backslash included.
            while (escape && c > 0 && text[c - 1] == '\\') {
                c = text.find(close, c + close.size());
                if (c == std::string::npos) return false;
            }
            // A marked piece may not span lines; when a newline lies between the markers, the
            // search goes on to a later opening marker.
            if (std::memchr(text.data() + s, '\n', c - s) != nullptr) {
                s += open.size();
                continue;
            }
            content = text.substr(s, c - s);
            pos = c + close.size();
            return true;
        }
    });
}

// Takes the last block off the text, marker included, so repeated calls return the blocks from
// last to first. With "#", "log#h1\nr1#h2\nr2" gives first_line "h2" and rest "r2", and leaves
// "log#h1\nr1".
bool QmFile::GetInfoBlockFromEnd(std::string& text, std::string marker, std::string& rest, std::string& first_line) {
    return QmLadder("QmFile::GetInfoBlockFromEnd", [&] {
        rest.clear();
        first_line.clear();
        // An empty marker would be found at the end again and again.
        if (text.empty() || marker.empty()) return false;
        size_t p = text.rfind(marker);
        if (p == std::string::npos) return false;
        std::string block = text.substr(p + marker.size());
        text.erase(p);
        size_t nl = block.find('\n');
        // A block without a newline still counts as found: the text has already been cut, and both
        // outputs stay empty.
        if (nl == std::string::npos) return true;
        rest = block.substr(nl + 1);
        first_line = block.substr(0, nl);
        TrancatedAll(first_line);
        return true;
    });
}

void QmFile::String2Binary(const std::string& hex, std::vector<uint8_t>& bytes) {
    QmLadder("QmFile::String2Binary", [&] {
        QmErr err;
        err.mess_1 = "Ошибка преобразования строки в бинарном формате типа (0d73d6f4...) в вектор бинарных данных";
        err.func_1 = "String2Binary";
        bytes.clear();
        const size_t n = hex.size();
        if (n % 2 != 0) {
            err.mess_2 = "В строке нет четного количества символов";
            err.func_2 = "(n%2 != 0)";
            throw err;
        }
        auto digit = [](unsigned char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        bytes.reserve(n / 2);
        for (size_t i = 0; i < n; i += 2) {
            const int hi = digit(At(hex, i));
            // The second digit is looked at only if the first is good, so num_param holds the
            // zero-based position of the first bad character. The bytes of the pairs before it are
            // already in the vector when the error is thrown.
            const int lo = hi < 0 ? -1 : digit(At(hex, i + 1));
            if (hi < 0 || lo < 0) {
                err.mess_2 = "В строка содержит недопустимый символ";
                err.func_2 = "str[i]";
                err.num_param = static_cast<int64_t>(hi < 0 ? i : i + 1);
                throw err;
            }
            // The first digit is the high half: "0d73" gives the bytes 0D and 73.
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
    });
}

// ---- texts for records --------------------------------------------------------

namespace {

// The length of the well-formed UTF-8 sequence at i (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when the bytes there are
// not one.
size_t Utf8Sequence(const std::string& text, size_t i) {
    const size_t size = text.size();
    const unsigned char b = At(text, i);
    // Unlike in NextUtf8, a zero byte is a sequence of length 1 here; Escaped then reports it as a
    // control character.
    if (b < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of characters below
    // 0x80.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // The narrowed second byte carries the RFC's limits: after E0 or F0 a lower one would be
        // an overlong form, after ED a higher one a surrogate (ED A0 80 would be U+D800), and
        // after F4 a higher one would pass U+10FFFF.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > size) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char c = At(text, i + k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

// True when the n bytes at i are escaped: C0, DEL, C1 (C2 80..C2 9F), the
// characters that break a line or reorder the text around them on display
// (U+2028, U+2029, U+202A..U+202E: E2 80 A8..AE; U+2066..U+2069: E2 81
// A6..A9), or not UTF-8 (n == 0).
bool Escaped(const std::string& text, size_t i, size_t n) {
    if (n == 0) return true;
    const unsigned char b = At(text, i);
    if (n == 1) return b < 0x20 || b == 0x7F;
    // Utf8Sequence has already held the second byte to 80 or above, so the upper bound alone marks
    // out C1.
    if (n == 2) return b == 0xC2 && At(text, i + 1) <= 0x9F;
    if (n != 3 || b != 0xE2) return false;
    const unsigned char b1 = At(text, i + 1);
    const unsigned char b2 = At(text, i + 2);
    return (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

bool qm_has_control_chars(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Sequence(text, i);
        // This also keeps the loop moving: a length of 0 counts as escaped and returns here, so i
        // always grows below.
        if (Escaped(text, i, n)) return true;
        i += n;
    }
    return false;
}

std::string qm_escape_shown(const std::string& text, size_t shown) {
    // The limit applies to the bytes before escaping. The result can be longer, since an escaped
    // byte takes four characters and a cut adds the dots.
    if (text.size() <= shown) return qm_escape_control(text);
    // Cut before a character's continuation bytes, never inside it.
    size_t cut = shown;
    // Three steps back are enough, as a character has at most three continuation bytes; the bound
    // also keeps a long run of stray ones from pulling the cut far back. "аб" with shown = 3 is
    // cut at 2 and gives "а...".
    for (int back = 0; back < 3 && cut > 0 && (At(text, cut) & 0xC0) == 0x80; ++back) --cut;
    return qm_escape_control(text.substr(0, cut)) + "...";
}

std::string qm_peer_shown(const std::string& value) { return qm_escape_shown(value, QM_PEER_SHOWN); }

std::string qm_escape_control(const std::string& text) {
    if (!qm_has_control_chars(text)) return text;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    auto hex = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Sequence(text, i);
        // Only the one bad byte is escaped and reading resumes at the next, so a good character
        // right after it is still shown as itself.
        if (n == 0) {
            hex(At(text, i));
            ++i;
            continue;
        }
        if (Escaped(text, i, n)) {
            // Each byte of the character is written out, so U+2028 becomes \xE2\x80\xA8 and no
            // partial sequence is left in the output.
            for (size_t k = 0; k < n; ++k) hex(At(text, i + k));
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}
