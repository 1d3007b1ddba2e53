// Memory helpers of the DER parser and the release of its records.

#include <cstdlib>
#include <cstring>
#include <new>

#include "der_parser.h"

// Allocates zeroed memory for the DER parser and releases what its records own. Allocations go
// through checked_calloc, which throws std::bad_alloc instead of returning null, so callers do not
// test the result. Records own their arrays and texts, while their pointers into the parsed buffer
// are left alone. The release functions for records accept null.
static void* checked_calloc(size_t n) {
    void* p = std::calloc(n, 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// The sum is made in size_t, so the largest 32-bit n does not wrap to 0. The extra byte stays zero
// behind the data.
uint8_t* mem_alloc(uint32_t n) { return static_cast<uint8_t*>(checked_calloc(size_t(n) + 1)); }

uint8_t* mem_alloc_copy(const uint8_t* source, uint32_t n) {
    uint8_t* p = mem_alloc(n);
    if (n) std::memcpy(p, source, n);
    return p;
}

char* str_alloc_copy(const uint8_t* source, uint32_t n) {
    char* p = static_cast<char*>(checked_calloc(size_t(n) + 2));
    if (n) std::memcpy(p, source, n);
    p[n] = '\0';
    return p;
}

void mem_free(void* pointer) { std::free(pointer); }

// Leaves der and der_len as they are, because der_get_obj_id calls this first and then decodes
// from them.
void mem_free_oid(DER_S_OBJ_ID* id) {
    if (!id) return;
    mem_free(id->arcs);
    mem_free(id->dotted);
    id->arcs = nullptr;
    id->dotted = nullptr;
    id->arc_count = 0;
}

void set_mem_val(void* buffer, uint8_t value, uint32_t n) {
    if (n) std::memset(buffer, value, n);
}

void copy_byte(void* destination, const void* source, uint32_t n) {
    // memmove allows the two ranges to overlap.
    if (n) std::memmove(destination, source, n);
}

bool memory_compare(const void* a, const void* b, uint32_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

void convert_sign(uint8_t* buffer, uint32_t n) {
    // Reverses the bytes in place, with j one past the right-hand byte. For n = 3 the outer two
    // are swapped and the middle one stays; n = 0 does nothing.
    for (uint32_t i = 0, j = n; i + 1 < j; ++i, --j) {
        uint8_t t = buffer[i];
        buffer[i] = buffer[j - 1];
        buffer[j - 1] = t;
    }
}

void der_free_name(DER_S_FULL_NAME* name) {
    if (!name) return;
    if (name->attrs)
        for (uint32_t i = 0; i < name->count; ++i) mem_free_oid(&name->attrs[i].type);
    mem_free(name->attrs);
    mem_free(name->text);
    *name = DER_S_FULL_NAME{};
}

void der_free_oid_list(der_oid_list* list) {
    if (!list) return;
    // Goes by capacity and not by count: an entry whose decoding failed is not counted but may
    // hold memory, and unused entries are zero, which mem_free_oid accepts.
    if (list->items)
        for (uint32_t i = 0; i < list->capacity; ++i) mem_free_oid(&list->items[i]);
    mem_free(list->items);
    *list = der_oid_list{};
}

static void free_items(der_name_item* items, uint32_t capacity) {
    if (!items) return;
    for (uint32_t i = 0; i < capacity; ++i) mem_free(items[i].text);
    mem_free(items);
}

void der_free_other_name(der_other_name* other) {
    if (!other) return;
    mem_free_oid(&other->type);
    mem_free(other->text);
    *other = der_other_name{};
}

void der_free_alt_names(der_alt_names* names) {
    if (!names) return;
    free_items(names->email, names->email_capacity);
    free_items(names->dns, names->dns_capacity);
    free_items(names->uri, names->uri_capacity);
    free_items(names->ip, names->ip_capacity);
    if (names->other) {
        for (uint32_t i = 0; i < names->other_capacity; ++i) der_free_other_name(&names->other[i]);
        mem_free(names->other);
    }
    *names = der_alt_names{};
}

void der_free_extensions(der_extension_list* list) {
    if (!list) return;
    if (list->items)
        for (uint32_t i = 0; i < list->capacity; ++i) mem_free_oid(&list->items[i].id);
    mem_free(list->items);
    *list = der_extension_list{};
}

void der_free_prev_cert_link(DER_S_PREV_CERT_LINK* link) {
    if (!link) return;
    // Only the issuer owns memory; the key identifier and the serial point into the parsed buffer.
    der_free_name(&link->issuer);
    *link = DER_S_PREV_CERT_LINK{};
}

void* mem_alloc_array(uint32_t n, size_t size) {
    size_t total = size_t(n) * size;
    // A size of zero still gives a real block, so a null array means "not allocated yet" to the
    // decoders.
    return checked_calloc(total ? total : 1);
}
