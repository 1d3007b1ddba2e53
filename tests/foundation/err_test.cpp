/*
 * Checks the error record QmErr, the wrapper QmLadder that errors climb through in nested calls,
 * and the row texts of QmInfo. The record tests fill fields by hand and compare the composed texts
 * letter by letter, so line order and the skipping of unset fields are fixed here. The ladder test
 * drives three small nested functions, whose selector decides what is thrown, and looks at what
 * reaches the top. The QmInfo tests build rows and read them back as one text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "qm_err.h"
#include "qm_info.h"

TEST(QmErr, EmptyRecordHasEmptyTexts) {
    QmErr e;
    EXPECT_EQ(e.GetTextString(), "");
    EXPECT_EQ(e.GetSyslogString(), "");
    EXPECT_EQ(e.GetDebugString(), "");
    EXPECT_EQ(e.GetString(), "");
}

// The syslog form is a single line with a space after mess_1 even when mess_2 is empty, hence
// "head " below; the text form ends each filled part with a newline.
TEST(QmErr, TextAndSyslogForms) {
    QmErr only2;
    only2.mess_2 = "reason";
    EXPECT_EQ(only2.GetSyslogString(), "reason");
    EXPECT_EQ(only2.GetTextString(), "reason\n");
    QmErr only1;
    only1.mess_1 = "head";
    EXPECT_EQ(only1.GetSyslogString(), "head ");
    EXPECT_EQ(only1.GetTextString(), "head\n");
    only1.mess_2 = "reason";
    EXPECT_EQ(only1.GetSyslogString(), "head reason");
}

TEST(QmErr, DebugStringNumbersAndOrder) {
    QmErr e;
    // The text shows this field as an unsigned 64-bit number, so -1 reads 18446744073709551615;
    // uint32_param is shown as signed decimal and then as eight hex digits.
    e.num_param = -1;
    e.uint32_param = 0xFFFFFFFF;
    e.err_code = 2;
    EXPECT_EQ(e.GetDebugString(), "18446744073709551615\n-1 [0xFFFFFFFF]\n2\n");

    QmErr all;
    all.mess_1 = "m1";
    all.func_1 = "f1";
    all.func_2 = "f2";
    all.str_param = "s";
    all.opt_param = "o";
    all.ext_3_param = "e3";
    all.num_3_param = 7;
    all.uint32_2_param = 255;
    all.err_description = "d";
    // Fields left at their defaults give no line: num_param and err_code are unset here, and no
    // "0" appears for them.
    EXPECT_EQ(all.GetString(), "m1\nf1\nf2\ns\no\ne3\n7\n255 [0x000000FF]\nd\n");
}

// A nested error's lines follow the record's own, after its last field;
// the copy it carries keeps it whatever becomes of the inner error, and a
// cleared record carries none.
TEST(QmErr, NestedErrorFollowsTheRecordsLines) {
    QmErr inner;
    inner.mess_1 = "inner";
    inner.func_1 = "step";
    inner.err_code = 3;
    QmErr outer;
    outer.mess_1 = "outer";
    outer.mess_2 = "why";
    outer.err_description = "d";
    outer.Nest(inner);
    // Changing the inner record after Nest must not show in the outer text.
    inner.mess_1 = "changed";
    EXPECT_EQ(outer.GetString(), "outer\nwhy\nd\ninner\nstep\n3\n");
    QmErr copy = outer;
    EXPECT_EQ(copy.GetString(), outer.GetString());
    outer.Clear();
    EXPECT_FALSE(outer.nested);
    EXPECT_EQ(outer.GetString(), "");
}

TEST(QmErr, RepeatCompareUsesFingerprintsAndTexts) {
    QmErr a;
    a.crc_mess_1 = 1;
    a.str_param = "p";
    QmErr b = a;
    // These three fields differ, yet the records still count as a repeat; str_param and the crc
    // fields decide.
    b.err_code = 5;
    b.num_param = 9;
    b.err_description = "x";
    EXPECT_TRUE(a.RepeatCompare(b));
    b.str_param = "q";
    EXPECT_FALSE(a.RepeatCompare(b));
    // Starts again from an equal record, so that crc_func_2 is the sole difference.
    b = a;
    b.crc_func_2 = 3;
    EXPECT_FALSE(a.RepeatCompare(b));
}

TEST(QmErr, ClearResetsFingerprintAndCount) {
    QmErr e;
    e.mess_1 = "x";
    e.crc_mess_1 = 5;
    e.repeat_count = 3;
    e.debug_only = true;
    e.Clear();
    // The fingerprint, the counter and the flag are checked one by one, because the empty
    // GetString below would not reveal them.
    EXPECT_EQ(e.crc_mess_1, 0u);
    EXPECT_EQ(e.repeat_count, 0u);
    EXPECT_FALSE(e.debug_only);
    EXPECT_EQ(e.GetString(), "");
}

namespace {
void Inner() {
    QmLadder("Inner", [&] {
        QmErr err;
        err.mess_1 = "inner headline";
        err.func_1 = "Inner";
        err.str_param = "path";
        throw err;
    });
}
void Middle() { QmLadder("Mid::Middle", [&] { Inner(); }); }
// Selector: 0 throws a QmErr three ladders deep, 1 a standard exception, 2 a plain int, 3 a QmExit
// two ladders deep; other values return 7 through the ladder.
int Outer(int which) {
    return QmLadder("Top::Outer", [&]() -> int {
        if (which == 0) Middle();
        if (which == 1) throw std::runtime_error("boom");
        if (which == 2) throw 42;
        if (which == 3) QmLadder("Mid::Exit", [] { throw QmExit(5); });
        return 7;
    });
}
}  // namespace

TEST(QmLadder, PassesAndConvertsExceptions) {
    EXPECT_EQ(Outer(9), 7);
    try {
        Outer(0);
        FAIL();
    } catch (const QmErr& e) {
        // The ladders of Middle and Outer leave the headline and func_1 of the innermost error as
        // they were.
        EXPECT_EQ(e.mess_1, "inner headline");
        EXPECT_EQ(e.func_1, "Inner");
        EXPECT_EQ(e.str_param, "path");
    }
    try {
        Outer(1);
        FAIL();
    } catch (const QmErr& e) {
        // A standard exception becomes a QmErr: func_1 takes the name given to the ladder and
        // err_description takes what().
        EXPECT_EQ(e.mess_1, "Исключение библиотеки STD");
        EXPECT_EQ(e.func_1, "Top::Outer");
        EXPECT_EQ(e.err_description, "boom");
        EXPECT_EQ(e.GetString(), "Исключение библиотеки STD\nTop::Outer\nboom\n");
    }
    try {
        Outer(2);
        FAIL();
    } catch (const QmErr& e) {
        // An int carries no text, so there is no description line.
        EXPECT_EQ(e.GetString(), "Любое исключение\nTop::Outer\n");
    }
    try {
        Outer(3);
        FAIL();
    } catch (const QmExit& e) {
        // QmExit passes both ladders without turning into a QmErr, and keeps its code.
        EXPECT_EQ(e.GetCode(), 5);
    }
}

TEST(QmInfo, RowsAndText) {
    QmInfo info;
    EXPECT_EQ(info.GetString(), "");
    info.AddRow("", QM_LINE_EMPTY);
    EXPECT_EQ(info.GetString(), "\n");
    info.Clear();
    info.AddRow("a", int32_t{1});
    info.AddRow("b", QM_LINE_EMPTY);
    // An empty row gives a newline on an empty text, as above, but no blank line between "b" and
    // "c" here.
    info.AddRow("", QM_LINE_EMPTY);
    info.AddRow("c", "line\n");
    info.AddRow("t", true);
    info.AddRow("n", int32_t{-1});
    info.AddRow("u", uint32_t{4294967295u});
    info.AddRow("i", int64_t{-5});
    info.AddRow("w", uint64_t{18446744073709551615ull});
    // With a null prefix the row starts with the number itself.
    info.AddNumRow(nullptr, 3, "x", "y");
    info.AddNumRow("p", 3, "x", std::string("y"));
    EXPECT_EQ(info.GetString(),
              "a: 1\nb\nc: line\nt: true\nn: -1\nu: 4294967295\ni: -5\n"
              "w: 18446744073709551615\n3 x: y\np3 x: y\n");
    info.Clear();
    EXPECT_EQ(info.GetString(), "");
}

// Up to 16 bytes are shown in full. From 17 on, the first eight and the last eight remain around
// "...", so byte 08 is the one dropped in the last case.
TEST(QmInfo, ByteForm) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{}, "v: (0) []\n"},
        {{0x01, 0x0A, 0xFF}, "v: (3) [01 0A FF]\n"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         "v: (16) [00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F]\n"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         "v: (17) [00 01 02 03 04 05 06 07 ... 09 0A 0B 0C 0D 0E 0F 10]\n"},
    };
    for (const Case& c : cases) {
        QmInfo info;
        info.AddRow("v", c.bytes);
        EXPECT_EQ(info.GetString(), c.text);
    }
}

TEST(QmInfo, Formatters) {
    EXPECT_EQ(QmInfo::Uint32StringExt(255), "255 (0x000000FF)");
    EXPECT_EQ(QmInfo::Uint8StringExt(10), "0A");
    EXPECT_EQ(QmInfo::GetDateAndTime(0), "[пусто]");
    EXPECT_EQ(QmInfo::GetDateAndTime(86400 + 3661), "1970-01-02 01:01:01");  // TZ is UTC in tests
    std::string s = "x";
    QmInfo::AddSlashN(s);
    // The second call must add nothing, since the text already ends in a newline.
    QmInfo::AddSlashN(s);
    EXPECT_EQ(s, "x\n");
    QmInfo::DelSlashN(s);
    EXPECT_EQ(s, "x");
    std::string empty;
    QmInfo::AddSlashN(empty);
    EXPECT_EQ(empty, "\n");
}
