// The word parsers and the object-selector parser of the repository
// library's vocabulary: no parser reads or writes outside what it is given,
// a word that parses names a code whose own word parses back to it, and a
// parsed selector made again parses to the same kind, name and qib.
//
// Input: byte 0 the default kind of the selector, bytes 1 and 2 the sizes
// of its name and qib buffers, the rest the text.
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qib/utl.h"

namespace {

// Checks the word and selector parsers by properties, not by expected answers, and aborts through
// fail on the first one broken. The entry point cuts the input into a kind, two sizes and a text,
// then runs three independent checks on that text: the word tables, the selector parser, and the
// selector maker. The selector checks hand out guarded buffers that claim less room than they
// have, so a write past the claimed size is seen afterwards.
[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

using parse_fn = std::int32_t (*)(const char*);
using word_fn = const char* (*)(std::int32_t);

// Gives the policy call the word_fn signature, so that it fits in the table below.
const char* policy_word(std::int32_t mtype) {
    return utl_policy_acl_type_to_str(mtype);
}

// One vocabulary: both directions of the mapping, and the label that fail prints.
struct pair {
    const char* name;
    parse_fn parse;
    word_fn word;
};

const pair pairs[] = {
    {"mtype", utl_str_to_mtype, utl_mtype_to_str},
    {"objsel kind", utl_str_to_objsel_kind, utl_objsel_kind_to_str},
    {"property", utl_str_to_property, utl_property_to_str},
    {"procdef op", utl_str_to_procdef_op, utl_procdef_op_to_str},
    {"mtype class", utl_str_to_mtype_class, utl_mtype_class_to_str},
    {"priority", utl_str_to_sched_priority, utl_sched_priority_to_str},
    {"policy acl", utl_str_to_policy_acl_type, policy_word},
};

void check_words(const std::string& text) {
    for (const pair& p : pairs) {
        const std::int32_t code = p.parse(text.c_str());
        // Code 0 counts as "not a word of this vocabulary", so nothing more is asked of it.
        if (code == 0) continue;
        const char* word = p.word(code);
        // Must come before the copy: a std::string may not be built from a null pointer.
        if (word == nullptr) fail(p.name, text);
        const std::string copy = word;
        // Codes are compared, not spellings, so a second spelling of the same code passes.
        if (p.parse(copy.c_str()) != code) fail(p.name, text);
    }
    // The action and exec types are checked for their range only, with 0 allowed.
    const std::int32_t action = utl_str_to_procdef_action_type(text.c_str());
    if (action < 0 || action > 3) fail("procdef action", text);
    const std::int32_t exec = utl_str_to_procdef_exec_type(text.c_str());
    if (exec < 0 || exec > 2) fail("procdef exec", text);
    // Starts non-zero so that a parser which leaves it alone is caught: for any result but 2 it
    // must have been set to 0.
    qib_mtype_t m = -1;
    const int pvar = utl_str_to_pvar_type(text.c_str(), &m);
    if ((pvar == 2) != (m != 0) || pvar < 0 || pvar > 2) fail("pvar type", text);
}

// A buffer between guards: a write past its size shows.
struct guarded {
    static constexpr std::size_t room = 512;
    unsigned char before[16];
    char buf[room];
    unsigned char after[16];
    // size is the room the callee is told of and must not exceed room. The whole of buf is filled,
    // so the part beyond size acts as a further guard.
    explicit guarded(std::size_t size) : size(size) {
        std::memset(before, 0xA5, sizeof before);
        std::memset(buf, 0x5A, sizeof buf);
        std::memset(after, 0xA5, sizeof after);
    }
    bool intact() const {
        for (unsigned char b : before)
            if (b != 0xA5) return false;
        // With a size of 10, bytes 10 to 511 must still hold 0x5A, and the first ten may hold
        // anything. With a size of 0 no byte may change.
        for (std::size_t i = size; i < room; ++i)
            if (static_cast<unsigned char>(buf[i]) != 0x5A) return false;
        for (unsigned char b : after)
            if (b != 0xA5) return false;
        return true;
    }
    std::size_t size;
};

void check_selector(const std::string& text, std::int32_t default_kind, std::size_t name_size,
                    std::size_t qib_size) {
    guarded name(name_size), qib(qib_size);
    // A marker value: a parse refused with 1084 must leave it as it is.
    std::int32_t kind = -7;
    const tbs_status_t st =
        utl_parse_objsel(text.c_str(), default_kind, &kind, name_size, name.buf, qib_size, qib.buf);
    if (!name.intact() || !qib.intact()) fail("selector parse wrote past a buffer", text);
    if (st == 1084) {
        if (kind != -7) fail("a refused selector set the kind", text);
        return;
    }
    if (st != 0) fail("selector status", text);
    // Each part must end within its claimed size, or building the strings below would read on past
    // it. A size of 0 has no place for the terminator, so success with such a buffer also fails
    // here.
    if (std::memchr(name.buf, '\0', name_size) == nullptr ||
        std::memchr(qib.buf, '\0', qib_size) == nullptr)
        fail("selector part not ended", text);
    const std::string n = name.buf, q = qib.buf;
    if (text.find(n) == std::string::npos) fail("name is not in the text", text);
    // The qib part must be a suffix: for a text of 10 characters and a part of 4, the comparison
    // starts at position 6. The length test comes first to keep that subtraction from wrapping.
    if (q.size() > text.size() || text.compare(text.size() - q.size(), q.size(), q) != 0)
        fail("qib text is not the text's end", text);

    // Made again and parsed again: the same, for a kind whose keyword parses.
    if (kind == 0 || utl_str_to_objsel_kind(utl_objsel_kind_to_str(kind)) != kind) return;
    char made[2048];
    const bool hlink = kind == UTL_OBJSEL_HLINK;
    // A hlink is made from its name alone, yet its qib part is still compared below, so the name
    // has to bring it back.
    utl_create_objsel(kind, n.c_str(), hlink || q.empty() ? nullptr : q.c_str(), sizeof made, made);
    // A result of 2047 characters fills the buffer and cannot be told from a cut one, so only
    // shorter texts are parsed again.
    if (std::strlen(made) + 1 >= sizeof made) return;  // cut
    char n2[2048], q2[2048];
    std::int32_t k2 = -1;
    // The default kind is 0 here, so the kind has to come from the made text itself. For
    // UTL_OBJSEL_QIB the qib parts are not compared.
    if (utl_parse_objsel(made, 0, &k2, sizeof n2, n2, sizeof q2, q2) != 0 || k2 != kind ||
        n != n2 || (kind != UTL_OBJSEL_QIB && q != q2))
        fail("a made selector does not parse back", text);
}

void check_make(const std::string& text, std::int32_t kind, std::size_t size) {
    guarded out(size);
    // The halves are arbitrary strings, not parsed parts: "abcde" gives the name "ab" and the qib
    // "cde".
    const std::size_t half = text.size() / 2;
    const std::string name = text.substr(0, half), qib = text.substr(half);
    utl_create_objsel(kind, name.c_str(), qib.c_str(), size, out.buf);
    if (!out.intact()) fail("selector make wrote past the buffer", text);
    if (size > 0 && std::memchr(out.buf, '\0', size) == nullptr)
        fail("made selector not ended", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The signed cast lets negative kinds through as well: byte 0xFF becomes -1.
    const std::int32_t default_kind = static_cast<std::int8_t>(data[0]);
    // One byte gives sizes from 0 to 255, and the modulus keeps them below room should room ever
    // be made smaller.
    const std::size_t name_size = data[1] % guarded::room;
    const std::size_t qib_size = data[2] % guarded::room;
    std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
    // Cut at the first NUL, so that the parsers, which take C strings, and the std::string
    // comparisons see the same text.
    text = text.substr(0, text.find('\0'));
    check_words(text);
    check_selector(text, default_kind, name_size, qib_size);
    check_make(text, default_kind, name_size);
    return 0;
}
