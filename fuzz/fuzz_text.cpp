// The text operations that see outside input: masks (subjects, logins, queue
// ids, file names), splits, marked pieces, log blocks, Base64 and hex texts,
// network texts. Besides "no crash, no hang", the mask matcher must agree
// with a backtracking matcher on valid UTF-8, and Base64 must round-trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qm_file.h"

namespace {

std::vector<std::string> Chars(const std::string& text) {
    std::vector<std::string> out;
    uint64_t pos = 0, len = 0;
    while (QmFile::NextUtf8(text, pos, len)) out.push_back(text.substr(pos, len));
    return out;
}

// Memoised backtracking over characters: "*" any run, "?" one character.
bool Reference(const std::string& text, const std::string& mask, bool exact) {
    const std::vector<std::string> t = Chars(exact ? text : QmFile::UpperUtf8(text));
    const std::vector<std::string> m = Chars(exact ? mask : QmFile::UpperUtf8(mask));
    // ok[i][j]: text from i matches mask from j.
    std::vector<std::vector<char>> ok(t.size() + 1, std::vector<char>(m.size() + 1, 0));
    ok[t.size()][m.size()] = 1;
    for (size_t j = m.size(); j-- > 0;) {
        for (size_t i = t.size() + 1; i-- > 0;) {
            if (m[j] == "*")
                ok[i][j] = ok[i][j + 1] || (i < t.size() && ok[i + 1][j]);
            else
                ok[i][j] = i < t.size() && (m[j] == "?" || m[j] == t[i]) && ok[i + 1][j + 1];
        }
    }
    return ok[0][0] != 0;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool exact = in.ConsumeBool();
    const std::string a = in.ConsumeRandomLengthString(256);
    const std::string b = in.ConsumeRandomLengthString(64);
    const std::string c = in.ConsumeRandomLengthString(16);
    const std::string rest = in.ConsumeBytesAsString(in.remaining_bytes());

    try {
        // Masks: text a against mask b.
        const bool got = QmFile::CompareMaskUtf8(a, b, exact);
        if (QmFile::IsUtf8String(a) && QmFile::IsUtf8String(b) && a.size() <= 64) Check(got == Reference(a, b, exact));
        Check(QmFile::UpperUtf8(a).size() == a.size());
        Check(QmFile::LowerUtf8(a).size() == a.size());
        QmFile::IsFileExt(a, b, exact);
        QmFile::CompareUtf8(a, b, exact);

        // Cuts keep whole characters.
        std::string cut = a;
        QmFile::CutFileNameUpToNChars(cut, b.size());
        std::string name = a;
        QmFile::ReplaceFileNameIllegalSimbos(name);
        Check(name.find('/') == std::string::npos);

        // Splits, lines and marked pieces.
        std::vector<std::string> list;
        QmFile::SplitStringLeft(rest, c.c_str(), list);
        QmFile::SplitStringRight(rest, c.c_str(), list);
        QmFile::SplitBlockOnSubStrings(rest, list, exact);
        std::string left, right;
        QmFile::SplitSubStringLeft(rest, c, left, right);
        uint64_t pos = 0;
        std::string line;
        while (QmFile::FindNextLine(rest, pos, line)) {
        }
        pos = 0;
        std::string open = c.substr(0, c.size() / 2), close = c.substr(c.size() / 2);
        std::string content;
        uint64_t last = 0;
        while (QmFile::FindSubString(rest, pos, open, close, content, exact)) {
            Check(pos > last);
            last = pos;
        }
        std::string text = rest;
        std::string body, first;
        size_t before = text.size() + 1;
        while (QmFile::GetInfoBlockFromEnd(text, c, body, first)) {
            Check(text.size() < before);
            before = text.size();
        }

        // Base64: lenient decoding, and encode-decode round trip.
        std::vector<uint8_t> bytes;
        QmFile::Base64ToData(rest, bytes);
        std::string encoded;
        QmFile::DataToBase64(bytes, encoded);
        std::vector<uint8_t> again;
        QmFile::Base64ToData(encoded, again);
        Check(again == bytes);

        // Network texts and hex.
        std::vector<uint8_t> raw(rest.begin(), rest.end());
        std::string utf;
        if (QmFile::GetUtf8StringFromBinary(raw, utf)) {
            std::vector<uint8_t> back;
            QmFile::ConvertStringWithNullToBinary(utf, back);
            Check(back == raw);
        }
        std::string hex;
        QmFile::BinToHex(raw, hex);
        std::vector<uint8_t> from_hex;
        QmFile::String2Binary(hex, from_hex);
        Check(from_hex == raw);
        try {
            QmFile::String2Binary(a, from_hex);
        } catch (const QmErr&) {
        }
    } catch (const QmErr&) {
        // Only exhausted memory can get here; the fuzzer's limits make that
        // a finding of its own.
        std::abort();
    }
    return 0;
}
