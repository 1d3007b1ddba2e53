#pragma once
// The owner of a certificate that a peer presents, as a plain value: the
// certificate model (lib/crypto) reads it from a certificate, the admission
// lists (lib/config) admit it or not, and neither needs the other for it.

#include <string>
#include <vector>

// Its subject attributes in the order of the owner text (the last one
// encoded first), each with the type's short name (dotted when the object
// table lacks it), and that text.
struct QmOwnerAttr {
    std::string type;
    std::string value;
};
struct QmOwner {
    std::vector<QmOwnerAttr> attrs;
    std::string text;  // as shown, printed and stored in the lists

    // A value in which a "," is followed by an "=" before the next "," (or
    // the value's end) reads like an attribute boundary: "CN=a,O=b" could be
    // one attribute or two. Such an owner is never admitted.
    bool Ambiguous() const;
    // The owner for refusals: "\" and "," inside values escaped with "\".
    std::string Escaped() const;
};
