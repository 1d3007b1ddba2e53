// UTF-8 texts: stepping, case, masks (also against a backtracking matcher on
// random texts), cuts, trims, splits and searches.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "file_test_util.h"
#include "qm_file.h"

namespace {

using Lines = std::vector<std::string>;

// Characters of a valid UTF-8 text.
std::vector<std::string> Chars(const std::string& text) {
    std::vector<std::string> out;
    // Both start at zero so that the first step yields the character at offset 0. NextUtf8 moves
    // on from the pair it is given, so the two must be carried unchanged from one call to the
    // next.
    uint64_t pos = 0, len = 0;
    while (QmFile::NextUtf8(text, pos, len)) out.push_back(text.substr(pos, len));
    return out;
}

// The obvious matcher: "*" any run, "?" one character, tried every way.
bool Backtrack(const std::vector<std::string>& t, size_t i, const std::vector<std::string>& m, size_t j) {
    // With the mask used up the text must be used up too: "abab" against "ab" gets here with i = 2
    // of 4 and fails.
    if (j == m.size()) return i == t.size();
    if (m[j] == "*") {
        // k also takes the value t.size(), so a star may swallow nothing or the whole rest; that
        // is how "" fits "*" and "**". The cost grows steeply with the number of stars, which is
        // fine for the short texts used here.
        for (size_t k = i; k <= t.size(); ++k)
            if (Backtrack(t, k, m, j + 1)) return true;
        return false;
    }
    // Must come after the star branch, since a star can still match an exhausted text, and before
    // the next line, which reads t[i].
    if (i == t.size()) return false;
    // Wildcards count in the mask alone: a "?" or "*" in the text is an ordinary character. Whole
    // characters are compared, so the two bytes of "я" use up one "?".
    if (m[j] != "?" && m[j] != t[i]) return false;
    return Backtrack(t, i + 1, m, j + 1);
}

// The expected answer for CompareMaskUtf8. A loose comparison folds both sides with UpperUtf8
// before cutting them into characters, so the folding itself is checked by CaseAndComparison and
// not by agreement with this function.
bool Reference(const std::string& text, const std::string& mask, bool exact) {
    const std::string t = exact ? text : QmFile::UpperUtf8(text);
    const std::string m = exact ? mask : QmFile::UpperUtf8(mask);
    return Backtrack(Chars(t), 0, Chars(m), 0);
}

}  // namespace

TEST(Utf8, Stepping) {
    const std::string word = "aё€😀";  // 1, 2, 3 and 4 bytes
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    uint64_t pos = 0, len = 0;
    while (QmFile::NextUtf8(word, pos, len)) steps.emplace_back(pos, len);
    // Pairs of byte offset and byte length, where an offset is the previous offset plus the
    // previous length: 0, 0+1, 1+2, 3+3.
    EXPECT_EQ(steps, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 2}, {3, 3}, {6, 4}}));
    EXPECT_EQ(pos, 6u);  // the pair is left on the last character
    EXPECT_EQ(len, 4u);

    // chars counts the characters before the first bad place, valid tells whether the whole text
    // passed; a zero byte stops the count like a malformed one. The text is a std::string so that
    // it can hold that zero byte. The literal is split after \xC3 because c and d are hex digits
    // and would be read as part of the escape.
    struct Case {
        std::string text;
        uint64_t chars;
        bool valid;
    } cases[] = {
        {"", 0, true},
        {"привет", 6, true},
        {"ab\xC3" "cd", 2, false},  // C3 followed by a letter
        {std::string("ab\0cd", 5), 2, false},
        {"\x80", 0, false},
        {"a\xF8\x80\x80\x80\x80", 1, false},
        {"\xE2\x82", 0, false},  // cut short
        {"\xC0\x80", 1, true},   // shape only: overlong forms are not examined
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QmFile::NumberUtf8(c.text), c.chars) << c.text;
        EXPECT_EQ(QmFile::IsUtf8String(c.text), c.valid) << c.text;
    }
}

TEST(Utf8, CaseAndComparison) {
    EXPECT_EQ(QmFile::UpperUtf8("ёлка Tree Straße"), "ЁЛКА TREE STRAßE");
    // Ї comes out as it went in, as do ß above and Є below: these expectations pin that the fold
    // leaves them alone.
    EXPECT_EQ(QmFile::LowerUtf8("ЇЖАК"), "Їжак");
    // The full alphabet matters because the pairs are not a uniform shift in UTF-8: "а" keeps the
    // lead byte D0 of "А", but "р" is D1 80 against D0 A0 for "Р", and Ё lies outside the А-Я run.
    EXPECT_EQ(QmFile::UpperUtf8("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"), "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ");
    EXPECT_EQ(QmFile::LowerUtf8("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"), "абвгдеёжзийклмнопрстуфхцчшщъыьэюя");
    EXPECT_EQ(QmFile::LowerUtf8("ABCXYZ Є"), "abcxyz Є");
    // Letters before an invalid byte are folded, the rest is left.
    EXPECT_EQ(QmFile::UpperUtf8("ab\xC3" "cd"), "AB\xC3" "cd");

    struct Case {
        const char* a;
        const char* b;
        bool loose, exact;
    } cases[] = {{"Отчёт", "ОТЧЁТ", true, false}, {"", "", true, true}, {"", "a", false, false},
                 {"a", "", false, false}, {"abc", "abc", true, true}, {"abc", "abcd", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(QmFile::CompareUtf8(c.a, c.b, false), c.loose) << c.a << "|" << c.b;
        EXPECT_EQ(QmFile::CompareUtf8(c.a, c.b, true), c.exact) << c.a << "|" << c.b;
    }

    EXPECT_TRUE(QmFile::IsFileExt("report.RCP", ".rcp", false));
    EXPECT_FALSE(QmFile::IsFileExt("report.RCP", ".rcp", true));
    // The dot is part of the ending, so a three-byte name cannot end in the four bytes of ".rcp".
    EXPECT_FALSE(QmFile::IsFileExt("rcp", ".rcp", false));
    EXPECT_TRUE(QmFile::IsFileExt("anything", "", true));
    // The end of the name decides: an earlier ".rcp" does no harm here, and the ".tmp" in the
    // middle of the next name does not count.
    EXPECT_TRUE(QmFile::IsFileExt("a.rcp.rcp", ".rcp", true));
    EXPECT_FALSE(QmFile::IsFileExt("x.tmp.gz", ".tmp", true));
}

TEST(Utf8, MaskTable) {
    // Rows are matched without regard to case and must cover the whole text. The letters around a
    // star need characters of their own: "a*a" fits "aa" but not "a", and "ab*b" fails on "ab"
    // because nothing is left for the last b.
    struct Case {
        const char* text;
        const char* mask;
        bool loose;
    } cases[] = {
        {"отчёт_2024.txt", "ОТЧ?Т*.TXT", true},
        {"abc", "a*c", true},
        {"abc", "*b*", true},
        {"abc", "***", true},
        {"abc", "a?c", true},
        {"abc", "*b", false},
        {"abc", "ab", false},
        {"abc", "abcd", false},
        {"aa", "a*a", true},
        {"a", "a*a", false},
        {"", "", true},
        {"", "*", true},
        {"", "**", true},
        {"", "?", false},
        {"x", "", false},
        {"я", "?", true},
        {"яя", "?", false},
        {"ab", "ab*b", false},
        {"abab", "ab", false},
        {"abab", "ab*", true},
        {"a.log", "*.LOG", true},
        {"*", "?", true},
        {"a*b", "a\\*b", false},  // no escape character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QmFile::CompareMaskUtf8(c.text, c.mask, false), c.loose) << c.text << " ~ " << c.mask;
        // Running the table through Reference as well ties the hand-written answers, the matcher
        // and the backtracking together.
        EXPECT_EQ(QmFile::CompareMaskUtf8(c.text, c.mask, false), Reference(c.text, c.mask, false));
    }
    EXPECT_FALSE(QmFile::CompareMaskUtf8("a.log", "*.LOG", true));
    EXPECT_FALSE(QmFile::CompareMaskUtf8("отчёт", "ОТЧЁТ", true));

    EXPECT_FALSE(QmFile::IsOnlyAsterisk(""));
    EXPECT_TRUE(QmFile::IsOnlyAsterisk("***"));
    EXPECT_FALSE(QmFile::IsOnlyAsterisk("*a"));

    uint64_t pos = 9, len = 9;
    // Position and length are in bytes: "?" takes "а" at offset 2, after two one-byte letters, and
    // two Cyrillic letters make 4. The starting 9s show that the call sets both values itself.
    EXPECT_TRUE(QmFile::FindMaskWithQuestion("xxаб?", "?б", pos, len));
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(len, 4u);
    EXPECT_FALSE(QmFile::FindMaskWithQuestion("", "a", pos, len));
    // The piece has to sit at the very end, so "bc" inside "abcd" fails. An empty piece fails too,
    // whereas IsFileExt accepts an empty ending.
    EXPECT_TRUE(QmFile::MatchMaskWithEndStr("abcd", "c?"));
    EXPECT_FALSE(QmFile::MatchMaskWithEndStr("abcd", "bc"));
    EXPECT_FALSE(QmFile::MatchMaskWithEndStr("d", "cd"));
    EXPECT_FALSE(QmFile::MatchMaskWithEndStr("d", ""));

    // A character given outside its text matches nothing; nothing is read
    // past the end of either text (texts long enough to live on the heap,
    // so that a stray read shows under the address sanitizer).
    const std::string text(40, 'a'), piece(40, 'a');
    // Three rows put the text side out of range, three the piece side. With 40 bytes, 48 is wholly
    // outside and 39 + 2 ends one byte too far. UINT64_MAX + 2 wraps round to 1, so a bounds check
    // written as pos + len <= size would let it through. Both lengths in a row are equal, so a
    // length mismatch cannot be what makes the answer false.
    struct Pair {
        uint64_t pos, len, ppos, plen;
    } outside[] = {{48, 1, 0, 1}, {39, 2, 0, 2}, {UINT64_MAX, 2, 0, 2}, {0, 1, 48, 1}, {0, 2, 39, 2}, {0, 2, UINT64_MAX, 2}};
    for (const Pair& c : outside) {
        EXPECT_FALSE(QmFile::CompareSymbolWithQuestion(text, c.pos, c.len, piece, c.ppos, c.plen)) << c.pos << " " << c.ppos;
    }
    EXPECT_TRUE(QmFile::CompareSymbolWithQuestion(text, 40, 0, piece, 40, 0));  // two empty characters
    uint64_t matched = 0;
    EXPECT_FALSE(QmFile::CompareMaskWithQuestion(text, 48, 1, "a", matched));
    EXPECT_EQ(matched, 0u);
}

TEST(Utf8, MasksAgreeWithBacktrackingOnRandomTexts) {
    // Few symbols, so that matches are frequent; both cases of Latin and Cyrillic letters, so that
    // exact and loose answers differ. The wildcards also land in the texts, where they are plain
    // characters.
    const std::vector<std::string> alphabet = {"a", "b", "A", "ж", "Ж", "ё", "Ё", "*", "?", "."};
    // A fixed seed, with plain remainders instead of a library distribution, repeats the same
    // texts on every run; the output of mt19937 is fixed by the C++ standard, that of the
    // distributions is not.
    std::mt19937 rng(20240305);
    auto random_text = [&](size_t max_len) {
        std::string s;
        size_t n = rng() % (max_len + 1);
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        // Eight and six characters at most keep the backtracking cheap over 20000 rounds; either
        // text may also be empty.
        const std::string text = random_text(8);
        const std::string mask = random_text(6);
        const bool exact = (round & 1) != 0;
        const bool got = QmFile::CompareMaskUtf8(text, mask, exact);
        // ASSERT ends the test at the first disagreement, and the message holds what is needed to
        // add the case to MaskTable.
        ASSERT_EQ(got, Reference(text, mask, exact)) << "text=" << text << " mask=" << mask << " exact=" << exact;
        matched += got;
    }
    EXPECT_GT(matched, 500);  // the inputs exercise matches too, not only misses
}

TEST(Utf8, Cuts) {
    std::string s = "привет";
    // The limit is in bytes. Five would split the third two-byte letter, so the cut falls back to
    // 4 bytes, which is "пр"; the 12 bytes of the whole word fit exactly below.
    QmFile::CutFileNameUpToNChars(s, 5);
    EXPECT_EQ(s, "пр");
    s = "привет";
    QmFile::CutFileNameUpToNChars(s, 12);
    EXPECT_EQ(s, "привет");
    s = "a\xFF" "bcdef";
    QmFile::CutFileNameUpToNChars(s, 3);  // invalid before the cut point
    EXPECT_EQ(s, "a\xFF" "bcdef");

    // These counts are in characters, not bytes. CuttingEndUtf8 takes the number to drop,
    // CuttingEndIfMoreUtf8 the number to keep: 2 leaves "прив", 3 leaves "при". Dropping more than
    // there is empties the text.
    struct Case {
        std::function<void(std::string&)> op;
        const char* want;
    } cases[] = {
        {[](std::string& t) { QmFile::ShiftBeginUtf8(t, 2); }, "ивет"},
        {[](std::string& t) { QmFile::ShiftBeginUtf8(t, 0); }, "привет"},
        {[](std::string& t) { QmFile::ShiftBeginUtf8(t, 99); }, ""},
        {[](std::string& t) { QmFile::CuttingEndUtf8(t, 2); }, "прив"},
        {[](std::string& t) { QmFile::CuttingEndUtf8(t, 6); }, ""},
        {[](std::string& t) { QmFile::CuttingEndUtf8(t, 7); }, ""},
        {[](std::string& t) { QmFile::CuttingEndUtf8(t, 0); }, "привет"},
        {[](std::string& t) { QmFile::CuttingEndIfMoreUtf8(t, 10); }, "привет"},
        {[](std::string& t) { QmFile::CuttingEndIfMoreUtf8(t, 3); }, "при"},
    };
    for (const Case& c : cases) {
        std::string t = "привет";
        c.op(t);
        EXPECT_EQ(t, c.want);
    }

    std::string name = "a:b*c?.txt";
    QmFile::ReplaceFileNameIllegalSimbos(name);
    EXPECT_EQ(name, "a_b_c_.txt");
    name = "отчёт|1 \"x\"%'/<>\\\x01\x1F\x7F";
    QmFile::ReplaceFileNameIllegalSimbos(name);
    // The nine are the closing quote, %, ', /, <, >, the backslash, 0x01 and 0x1F, replaced one
    // for one. The space and 0x7F stay.
    EXPECT_EQ(name, "отчёт_1 _x" + std::string(9, '_') + "\x7F");
    name = "\xFF/../x";  // an invalid byte does not shield what follows
    QmFile::ReplaceFileNameIllegalSimbos(name);
    EXPECT_EQ(name, "\xFF_.._x");
}

TEST(Utf8, BlanksAndBytes) {
    struct Case {
        std::string in;
        const char* left;
        const char* right;
        const char* all;
    } cases[] = {
        {" \t\r\n", "", "", ""},
        {"  a b \n", "a b \n", "  a b", "a b"},
        {"", "", "", ""},
        {std::string("\0 a", 3), "", "", ""},
    };
    for (const Case& c : cases) {
        std::string l = c.in, r = c.in, a = c.in;
        QmFile::TrancatedLeft(l);
        QmFile::TrancatedRight(r);
        QmFile::TrancatedAll(a);
        if (!c.in.empty() && c.in[0] == 0) {
            EXPECT_EQ(l, c.in);  // a text that begins with a zero byte stays
            continue;
        }
        EXPECT_EQ(l, c.left);
        EXPECT_EQ(r, c.right);
        EXPECT_EQ(a, c.all);
    }

    EXPECT_EQ(QmFile::DelAllSimbolsFromString("a b c", ' '), "abc");
    // Groups are counted from the left, so the short one comes last. No separator follows a full
    // last group, and a group size of 0 leaves the text as it is.
    EXPECT_EQ(QmFile::InsertSepToString("abcdefg", " ", 3), "abc def g");
    EXPECT_EQ(QmFile::InsertSepToString("abcdef", "-", 3), "abc-def");
    EXPECT_EQ(QmFile::InsertSepToString("", " ", 3), "");
    EXPECT_EQ(QmFile::InsertSepToString("abc", " ", 0), "abc");

    std::string t = "a-b-c";
    QmFile::CleanSubStr(t, "-");
    EXPECT_EQ(t, "abc");
    t = "abcabc";
    // An occurrence loses its first letter, not its whole length: abcabc -> bcabc -> bcbc.
    QmFile::CleanSubStr(t, "abc");
    EXPECT_EQ(t, "bcbc");
    t = "aabb";  // removals create new occurrences: aabb -> abb -> bb
    QmFile::CleanSubStr(t, "ab");
    EXPECT_EQ(t, "bb");
    t = "x";
    QmFile::CleanSubStr(t, "");
    EXPECT_EQ(t, "x");

    t = "%%YYYY%%%%YYYY%%";
    // One call replaces the leftmost occurrence, and the result tells whether there was one, so
    // replacing all of them takes a loop. An empty source matches at the start and inserts there,
    // so such a loop would not end with it.
    EXPECT_TRUE(QmFile::StrReplaceSrcOnDstLeft(t, "%%YYYY%%", "2024"));
    EXPECT_EQ(t, "2024%%YYYY%%");
    EXPECT_FALSE(QmFile::StrReplaceSrcOnDstLeft(t, "%%LOGIN%%", "u"));
    EXPECT_EQ(t, "2024%%YYYY%%");
    t = "x";
    EXPECT_TRUE(QmFile::StrReplaceSrcOnDstLeft(t, "", "pre-"));
    EXPECT_EQ(t, "pre-x");

    // A null pointer counts as empty. The blanks are space, tab, CR and LF; the vertical tab below
    // is not among them.
    EXPECT_TRUE(QmFile::IsEmptyString(nullptr));
    EXPECT_TRUE(QmFile::IsEmptyString(" \t\r\n"));
    EXPECT_FALSE(QmFile::IsEmptyString(" \v"));
    EXPECT_TRUE(QmFile::IsAnsiString("abc~\x7F"));
    EXPECT_FALSE(QmFile::IsAnsiString("abё"));
}

TEST(Utf8, Splits) {
    // A separator at the end gives an empty last piece from both sides, but one at the start gives
    // an empty piece from the left alone, so right is not simply left reversed: see ".a.b". A
    // missing separator yields the whole text, an empty or null one yields nothing.
    struct Case {
        const char* text;
        const char* sep;
        Lines left;
        Lines right;
    } cases[] = {
        {"1..2.", ".", {"1", "", "2", ""}, {"", "2", "", "1"}},
        {".a.b", ".", {"", "a", "b"}, {"b", "a"}},
        {"a.", ".", {"a", ""}, {"", "a"}},
        {"", ".", {}, {}},
        {"abc", "", {}, {}},
        {"abc", nullptr, {}, {}},
        {"a<|>b<|>c", "<|>", {"a", "b", "c"}, {"c", "b", "a"}},
        {"no sep", ",", {"no sep"}, {"no sep"}},
    };
    for (const Case& c : cases) {
        // The stale entry shows that the output is replaced, even in the rows that yield no
        // pieces.
        Lines l = {"stale"}, r = {"stale"};
        QmFile::SplitStringLeft(c.text, c.sep, l);
        QmFile::SplitStringRight(c.text, c.sep, r);
        EXPECT_EQ(l, c.left) << c.text;
        EXPECT_EQ(r, c.right) << c.text;
    }
    Lines l;
    QmFile::SplitLowerStringLeft("Ab.ВГ", ".", l);
    EXPECT_EQ(l, (Lines{"ab", "вг"}));
    QmFile::SplitLowerStringRight("Ab.ВГ", ".", l);
    EXPECT_EQ(l, (Lines{"вг", "ab"}));

    std::string key, value;
    EXPECT_TRUE(QmFile::SplitSubStringLeft(" key = value ", "=", key, value));
    EXPECT_EQ(key, "key");
    EXPECT_EQ(value, "value");
    // A failed split clears both outputs, which still held "key" and "value" from the call above.
    EXPECT_FALSE(QmFile::SplitSubStringLeft("key value", "=", key, value));
    EXPECT_EQ(key + value, "");
    EXPECT_FALSE(QmFile::SplitSubStringLeft("", "=", key, value));

    Lines lines;
    // Lines are trimmed and need a line end to count: the final "d" has none and is left out.
    // FindNextLine differs here and does return such a last line.
    QmFile::SplitBlockOnSubStrings("a\n b \n\nc\nd", lines, false);
    EXPECT_EQ(lines, (Lines{"a", "b", "", "c"}));
    // With true the reading stops at the first empty line, so "c" is not reached.
    QmFile::SplitBlockOnSubStrings("a\n b \n\nc\nd", lines, true);
    EXPECT_EQ(lines, (Lines{"a", "b"}));
    QmFile::SplitBlockOnSubStrings("", lines, false);
    EXPECT_TRUE(lines.empty());
}

TEST(Utf8, LinesAndMarkedPieces) {
    const std::string text = "x\r\ny";
    uint64_t pos = 0;
    std::string line;
    ASSERT_TRUE(QmFile::FindNextLine(text, pos, line));
    EXPECT_EQ(line, "x");
    // CR and LF are skipped as one line end, from offset 1 to 3. The position then reaches 4, the
    // size of the text, and the next call returns false.
    EXPECT_EQ(pos, 3u);
    ASSERT_TRUE(QmFile::FindNextLine(text, pos, line));
    EXPECT_EQ(line, "y");
    EXPECT_EQ(pos, 4u);
    EXPECT_FALSE(QmFile::FindNextLine(text, pos, line));
    pos = 2;  // between CR and LF
    ASSERT_TRUE(QmFile::FindNextLine(text, pos, line));
    EXPECT_EQ(line, "");
    pos = 0;
    std::vector<std::string> all;
    while (QmFile::FindNextLine("a\nb\n", pos, line)) all.push_back(line);
    EXPECT_EQ(all, (Lines{"a", "b"}));

    std::string content;
    pos = 0;
    // A piece may not span a line break, so "[a\nb]" is passed over. The position ends just past
    // the closing marker, at 9, ready for the next call.
    ASSERT_TRUE(QmFile::FindSubString("[a\nb] [c]", pos, "[", "]", content, false));
    EXPECT_EQ(content, "c");
    EXPECT_EQ(pos, 9u);
    EXPECT_FALSE(QmFile::FindSubString("[a\nb] [c]", pos, "[", "]", content, false));
    pos = 0;
    // With true a backslash before a marker makes it plain text. The backslash is kept in the
    // content, as the next case shows; with false the same text ends at the first "]".
    ASSERT_TRUE(QmFile::FindSubString("\\[x] [y]", pos, "[", "]", content, true));
    EXPECT_EQ(content, "y");
    pos = 0;
    ASSERT_TRUE(QmFile::FindSubString("[a\\]b]", pos, "[", "]", content, true));
    EXPECT_EQ(content, "a\\]b");
    pos = 0;
    ASSERT_TRUE(QmFile::FindSubString("[a\\]b]", pos, "[", "]", content, false));
    EXPECT_EQ(content, "a\\");
    // Walking through all pieces.
    pos = 0;
    // The last pair encloses nothing and still counts as found, so the result must be judged by
    // the return value and not by the content.
    all.clear();
    while (QmFile::FindSubString("<<1>> <<22>> <<>>", pos, "<<", ">>", content, false)) all.push_back(content);
    EXPECT_EQ(all, (Lines{"1", "22", ""}));
    // An empty marker finds nothing instead of looping for ever.
    pos = 0;
    EXPECT_FALSE(QmFile::FindSubString("[a]", pos, "", "]", content, false));
    EXPECT_FALSE(QmFile::FindSubString("[a]", pos, "[", "", content, false));
    EXPECT_EQ(pos, 0u);
}

TEST(Utf8, BlocksFromTheEnd) {
    std::string text =
        "\n____INFO____2024-01-02 10:00:00\nfirst\n____INFO____ 2024-01-03 11:00:00 \nsecond\n";
    std::string rest, first;
    // Blocks come off from the end: the trimmed line after the last marker goes to first, what
    // follows it to rest, and text is cut just before the marker. Repeated calls therefore walk
    // backwards until false, and what stood before the first marker, here "\n", remains.
    ASSERT_TRUE(QmFile::GetInfoBlockFromEnd(text, "____INFO____", rest, first));
    EXPECT_EQ(first, "2024-01-03 11:00:00");
    EXPECT_EQ(rest, "second\n");
    EXPECT_EQ(text, "\n____INFO____2024-01-02 10:00:00\nfirst\n");
    ASSERT_TRUE(QmFile::GetInfoBlockFromEnd(text, "____INFO____", rest, first));
    EXPECT_EQ(first, "2024-01-02 10:00:00");
    EXPECT_EQ(rest, "first\n");
    EXPECT_FALSE(QmFile::GetInfoBlockFromEnd(text, "____INFO____", rest, first));
    EXPECT_EQ(text, "\n");

    text = "x____DEBUG____tail";
    // Without a line end after the marker both outputs are empty, yet the call succeeds and "tail"
    // is cut off along with the marker.
    ASSERT_TRUE(QmFile::GetInfoBlockFromEnd(text, "____DEBUG____", rest, first));
    EXPECT_EQ(rest + first, "");
    EXPECT_EQ(text, "x");
    text = "a\n____INFO____  \nbody";
    ASSERT_TRUE(QmFile::GetInfoBlockFromEnd(text, "____INFO____", rest, first));
    EXPECT_EQ(first, "");
    EXPECT_EQ(rest, "body");
    text = "abc";
    EXPECT_FALSE(QmFile::GetInfoBlockFromEnd(text, "", rest, first));
    EXPECT_EQ(text, "abc");
}

TEST(Utf8, HexTextToBytes) {
    std::vector<uint8_t> bytes;
    QmFile::String2Binary("0A1b", bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0x1B}));
    QmFile::String2Binary("", bytes);
    EXPECT_TRUE(bytes.empty());

    QmErr e = Caught([&] { QmFile::String2Binary("0A1", bytes); });
    // The texts are compared word for word, so rewording a message means changing it here too.
    EXPECT_EQ(e.mess_1, "Ошибка преобразования строки в бинарном формате типа (0d73d6f4...) в вектор бинарных данных");
    EXPECT_EQ(e.mess_2, "В строке нет четного количества символов");
    EXPECT_EQ(e.func_1, "String2Binary");
    EXPECT_EQ(e.func_2, "(n%2 != 0)");

    e = Caught([&] { QmFile::String2Binary("0G", bytes); });
    EXPECT_EQ(e.mess_2, "В строка содержит недопустимый символ");
    EXPECT_EQ(e.func_2, "str[i]");
    // num_param is the zero-based index of the bad character: 1 for G here, 4 for Z in the next
    // text.
    EXPECT_EQ(e.num_param, 1);
    e = Caught([&] { QmFile::String2Binary("ff0aZ0", bytes); });
    EXPECT_EQ(e.num_param, 4);
    // ff and 0a were complete before Z was met. After a throw the vector holds this partial
    // result, not its earlier content.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0x0A}));  // completed bytes stay
}
