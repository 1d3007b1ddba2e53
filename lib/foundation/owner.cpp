/*
 * Joins an owner's attributes into one comma-separated text and spots values that such a text
 * would make hard to split.
 */
#include "qm_owner.h"

bool QmOwner::Ambiguous() const {
    for (const QmOwnerAttr& attr : attrs) {
        const std::string& v = attr.value;
        for (size_t comma = v.find(','); comma != std::string::npos;) {
            const size_t next = v.find(',', comma + 1);
            const size_t equals = v.find('=', comma + 1);
            // Without a further comma next is npos, so "a,b=c" is ambiguous while "a=b,c" is not.
            if (equals != std::string::npos && equals < next) return true;
            comma = next;
        }
    }
    return false;
}

std::string QmOwner::Escaped() const {
    std::string out;
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (i) out += ',';
        out += attrs[i].type;
        out += '=';
        for (char c : attrs[i].value) {
            // Escaping the backslash too keeps a value's own backslash from escaping the separator
            // after it.
            if (c == '\\' || c == ',') out += '\\';
            out += c;
        }
    }
    return out;
}
