// Command-line parser: handles, descriptor tables and flag matching.
#include "ks/clp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "text/clp_internal.h"
#include "ks/envutl.h"
#include "ks/strutl.h"

namespace {

// Parses an argument vector, or a string split into one, against a table of flag descriptors.
// Creation checks the table and builds a parallel state array, in which aliases are linked to
// their targets and used flags are marked. The handle then moves a cursor over the arguments: the
// flag call consumes recognised flags, while the argument and subargument calls take whatever
// stands at the cursor. Errors in the user's command line are returned as codes, but a damaged
// handle or a malformed table aborts the process. All of a handle's memory comes from a storage
// area, its own or the caller's.
const char* const clp_texts[] = {
    "Bad flag descriptors - cannot have nested CLP_START_MUTUAL_EXCLUSIONs\n",
    "Bad flag descriptors - CLP_END_MUTUAL_EXCLUSION without matching "
    "CLP_START_MUTUAL_EXCLUSION\n",
    "Bad flag descriptors: \"%s\" and \"%s\" have the same value. Define one as "
    "CLP_ALIAS_FLAG\n",
    "Bad flag descriptors - alias flag \"%s\" defined without a non-alias flag with the "
    "same value\n",
    "Bad command line: unterminated quoted string\n",
    "Illegal duplicate use of flag \"%s\"\n",
    "Illegal use of mutually exclusive flags \"%s\" and \"%s\"\n",
    "BAD MAGIC: Command line parsing handle\n",
    "NULL HANDLE: Command line parsing handle\n",
    "BAD FLAGS PTR: Command line parsing handle\n",
    "BAD CONSTRAINTS PTR: Command line parsing handle\n",
    "BAD ARGV PTR: Command line parsing handle\n",
    "BAD ARGV ARRAY: Command line parsing handle\n",
    "NULL STORAGE AREA: Cannot switch parsing flags\n",
    "Unrecognized option \"%s\"\n",
    "Obsolete command or flag: \"%s\"\n",
    "Obsolete syntax was used.\n",
    "Token buffer overflow, max size is %d.\n",
};
// Runs parallel to clp_texts, so a new text needs a number here and a higher count in
// _clp_ks_msg_table.
const std::int16_t clp_numbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

constexpr int START_VALUE = -2;
constexpr int END_VALUE = -3;

// Group markers sit in the table like flags and are told apart by value, so a real flag must not
// use -2 or -3.
bool is_marker(const clp_flag_desc& d) {
    return d.value == START_VALUE || d.value == END_VALUE;
}

[[noreturn]] void internal_error(int msg) {
    imsg_print(IMSG_ERROR, &_clp_ks_msg_table, msg);
    std::abort();
}

void check_handle(const clp_handle* h) {
    if (h == nullptr) internal_error(CLP_MSG_NULL_HANDLE);
    if (h->magic != CLP_HANDLE_MAGIC) internal_error(CLP_MSG_BAD_MAGIC);
}

void check_full(const clp_handle* h) {
    check_handle(h);
    if (h->descs == nullptr) internal_error(CLP_MSG_BAD_FLAGS);
    if (h->state == nullptr) internal_error(CLP_MSG_BAD_STATE);
}

// Walks the table up to its terminator; -1 when two non-alias descriptors
// share a value, else the count.  Malformed groups end the process: they are
// faults of the program, not of its user.
int check_table(const clp_flag_desc* descs) {
    bool open = false;
    int n = 0;
    for (; descs[n].name != nullptr; ++n) {
        const clp_flag_desc& d = descs[n];
        if (d.value == START_VALUE) {
            if (open) internal_error(CLP_MSG_NESTED_START);
            open = true;
        } else if (d.value == END_VALUE) {
            if (!open) internal_error(CLP_MSG_END_WITHOUT_START);
            open = false;
        } else if ((d.attributes & CLP_ALIAS_FLAG) == 0) {
            // Looking only forward is enough, as each earlier descriptor has already been compared
            // with this one. Aliases are skipped because sharing a value is how they name their
            // target.
            for (int j = n + 1; descs[j].name != nullptr; ++j) {
                const clp_flag_desc& e = descs[j];
                if (!is_marker(e) && (e.attributes & CLP_ALIAS_FLAG) == 0 && e.value == d.value) {
                    imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_SAME_VALUE, d.name, e.name);
                    return -1;
                }
            }
        }
    }
    return n;
}

// Resolves the aliases into a fresh state array.
clp_flag_state* build_state(const clp_flag_desc* descs, int count, stg_area area) {
    auto* st = static_cast<clp_flag_state*>(stg_alloc(
        area, static_cast<std::uint32_t>(sizeof(clp_flag_state) * (count > 0 ? count : 1))));
    if (st == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) st[i] = {0, -1};
    auto target = [&](int i, int j) {
        return !is_marker(descs[j]) && (descs[j].attributes & CLP_ALIAS_FLAG) == 0 &&
               descs[j].value == descs[i].value;
    };
    for (int i = 0; i < count; ++i) {
        if (is_marker(descs[i]) || (descs[i].attributes & CLP_ALIAS_FLAG) == 0) continue;
        int found = -1;
        // The nearest flag before the alias is preferred, then the nearest after it. Stopping at a
        // start marker behind and an end marker ahead keeps an alias within a group from linking
        // to a flag outside it. With a start marker at 0, a flag of value 7 at 1 and its alias at
        // 2, the alias gets link 1.
        for (int j = i - 1; j >= 0 && found < 0; --j) {
            if (std::strcmp(descs[j].name, CLP_START_MUTUAL_EXCLUSION.name) == 0) break;
            if (target(i, j)) found = j;
        }
        for (int j = i + 1; j < count && found < 0; ++j) {
            if (std::strcmp(descs[j].name, CLP_END_MUTUAL_EXCLUSION.name) == 0) break;
            if (target(i, j)) found = j;
        }
        if (found < 0) {
            imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_ALIAS_WITHOUT_TARGET, descs[i].name);
            std::abort();
        }
        st[i].link = found;
    }
    return st;
}

// Whether the typed flag names the descriptor: the whole required part and
// any prefix of the bracketed tail.
bool name_matches(const char* typed, const char* name) {
    bool entered = false;
    while (*typed != '\0') {
        if (*name == *typed) {
            ++typed;
            ++name;
        } else if (*name == '[') {
            ++name;
            entered = true;
        } else {
            return false;
        }
    }
    return *name == '\0' || *name == '[' || entered;
}

// The descriptor table and argv are stored as pointers, so both must outlive the handle. A null
// return can leave allocations behind in the area; the callers delete it when it is the handle's
// own.
clp_handle* make_handle(int argc, char** argv, const clp_flag_desc* descs, stg_area area,
                        stg_area own) {
    if (descs == nullptr) internal_error(CLP_MSG_BAD_FLAGS);
    const int count = check_table(descs);
    if (count < 0) return nullptr;
    auto* h = static_cast<clp_handle*>(stg_alloc(area, sizeof(clp_handle)));
    if (h == nullptr) return nullptr;
    clp_flag_state* st = build_state(descs, count, area);
    if (st == nullptr) return nullptr;
    *h = clp_handle{};
    h->magic = CLP_HANDLE_MAGIC;
    h->own_area = own;
    h->area = area;
    h->argc = argc;
    h->argv = argv;
    // The cursor starts on argv[0], so a caller whose vector begins with the command name takes
    // that with clp_get_next_arg before asking for flags.
    h->cursor = 0;
    h->subarg = nullptr;
    h->flags_ended = 0;
    h->desc_count = count;
    h->descs = descs;
    h->state = st;
    h->obso_mode = clp_obsolete_mode();
    h->last_flag = nullptr;
    return h;
}

}  // namespace

const imsg_msg_table _clp_ks_msg_table = {
    "ks_lib", "ks/clp", 13, 18, clp_texts, clp_numbers,
};

// No value or "WARN" gives 1 (warn), "FAIL" gives 2 (refuse) and other text gives 0 (accept
// silently), in any letter case. A handle keeps the mode it was created with.
int clp_obsolete_mode() {
    char buf[64];
    const char* v = getenv_safe("CORVANDEL_OBSO_SYN", buf, sizeof buf, nullptr);
    if (v == nullptr || strcasecmp(v, "WARN") == 0) return 1;
    if (strcasecmp(v, "FAIL") == 0) return 2;
    return 0;
}

// The area a new handle lives in: the caller's, or one of its own (then
// also in *own).  False when an own area cannot be made.
bool handle_area(stg_area* area, stg_area* own) {
    *own = STG_AREA_NULL;
    if (*area != STG_AREA_NULL) return true;
    *own = stg_create_area(1000);
    *area = *own;
    return *own != STG_AREA_NULL;
}

clp_handle* clp_create_hdl_using_argv(int argc, char** argv, const clp_flag_desc* descs,
                                      stg_area area) {
    stg_area own;
    if (!handle_area(&area, &own)) return nullptr;
    clp_handle* h = make_handle(argc, argv, descs, area, own);
    if (h == nullptr && own != STG_AREA_NULL) stg_delete_area(&own);
    return h;
}

clp_handle* clp_create_hdl_using_string(const char* text, const clp_flag_desc* descs,
                                        stg_area area) {
    stg_area own;
    if (!handle_area(&area, &own)) return nullptr;
    int count = 0;
    char** tokens = nullptr;
    clp_handle* h = nullptr;
    if (clp_parse_string(text, area, &count, &tokens) == 0) {
        // A missing token array is replaced by one holding a lone null pointer, since the
        // subargument call aborts on a null argv even when there are no arguments.
        if (tokens == nullptr) {
            tokens = static_cast<char**>(stg_alloc(area, sizeof(char*)));
            if (tokens != nullptr) tokens[0] = nullptr;
        }
        if (tokens != nullptr) h = make_handle(count, tokens, descs, area, own);
    }
    if (h == nullptr && own != STG_AREA_NULL) stg_delete_area(&own);
    return h;
}

void clp_destroy_hdl(clp_handle** handle) {
    if (handle == nullptr || *handle == nullptr) return;
    check_handle(*handle);
    // The handle itself lies in its own area, so the area id is copied out before the deletion
    // frees both. In a caller's area the memory stays, and the cleared magic makes later use of an
    // old pointer abort.
    stg_area own = (*handle)->own_area;
    (*handle)->magic = 0;
    if (own != STG_AREA_NULL) stg_delete_area(&own);
    *handle = nullptr;
}

int clp_switch_flags(clp_handle* handle, const clp_flag_desc* descs, stg_area area) {
    check_handle(handle);
    if (descs == nullptr) internal_error(CLP_MSG_BAD_FLAGS);
    const int count = check_table(descs);
    if (count < 0) return 1;
    // A handle made in a caller's area has no own area, so its caller must pass one here.
    if (area == STG_AREA_NULL) area = handle->own_area;
    if (area == STG_AREA_NULL) {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_NULL_AREA);
        return 1;
    }
    // The new state is built before the handle is touched, so a failed return leaves the old flags
    // in force. The new array marks no flag as seen, while the cursor keeps its place.
    clp_flag_state* st = build_state(descs, count, area);
    if (st == nullptr) return 1;
    handle->descs = descs;
    handle->desc_count = count;
    handle->state = st;
    handle->last_flag = nullptr;
    return 0;
}

// The copy is shallow: it has its own cursor and subargument position but shares the state array
// and the argument strings. It lives in the handle's area and ends with it.
clp_handle* clp_save_hdl(clp_handle* handle) {
    check_handle(handle);
    auto* copy = static_cast<clp_handle*>(stg_alloc(handle->area, sizeof(clp_handle)));
    if (copy != nullptr) *copy = *handle;
    return copy;
}

void clp_restore_hdl(clp_handle* handle, const clp_handle* saved) {
    check_handle(handle);
    check_handle(saved);
    *handle = *saved;
}

int clp_get_argc(const clp_handle* handle) {
    return handle->argc;
}

void clp_get_command_name(const clp_handle* handle, const char** out) {
    *out = handle->argv[0];
}

// Returns 0 with the value of a flag, 1 for a flag that is refused and 2 when no flag is next. The
// cursor moves past an accepted flag or a "--", but stays on a refused flag or a plain argument.
// quiet silences only the message for unrecognised options.
int clp_get_next_flag_value(clp_handle* handle, int quiet, int* value) {
    *value = -1;
    check_full(handle);
    clp_handle& h = *handle;
    if (h.cursor >= h.argc || h.flags_ended) return 2;
    if (h.argv == nullptr) internal_error(CLP_MSG_BAD_ARGV);
    const char* arg = h.argv[h.cursor];
    if (arg == nullptr) internal_error(CLP_MSG_BAD_ARGV_ARRAY);
    if (std::strcmp(arg, "--") == 0) {
        h.flags_ended = 1;
        ++h.cursor;
        return 2;
    }
    int group = -1;
    int d = -1;
    // The first matching descriptor wins, so table order decides between names that share an
    // abbreviation. The loop also tracks the start marker of the group it is in.
    for (int i = 0; i < h.desc_count; ++i) {
        if (h.descs[i].value == START_VALUE) {
            group = i;
        } else if (h.descs[i].value == END_VALUE) {
            group = -1;
        } else if (name_matches(arg, h.descs[i].name)) {
            d = i;
            break;
        }
    }
    if (d < 0) {
        if (arg[0] != '-') return 2;
        if (!quiet) imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_UNRECOGNIZED, arg);
        return 1;
    }
    const clp_flag_desc& desc = h.descs[d];
    h.last_flag = desc.name;
    // Use is recorded on the target, so a flag and its alias count as the same one. The repeat
    // attribute is read from the target too, but the obsolete attribute from the typed name, so an
    // old alias can be retired while its target stays current.
    const int t = (desc.attributes & CLP_ALIAS_FLAG) != 0 ? h.state[d].link : d;
    if ((h.descs[t].attributes & CLP_REPEAT_FLAG) == 0 && h.state[t].seen) {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_DUPLICATE, desc.name);
        return 1;
    }
    if ((desc.attributes & CLP_OBSOLETE_FLAG) != 0) {
        if (h.obso_mode == 2) {
            imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_OBSOLETE_FLAG, desc.name);
            return 1;
        }
        if (h.obso_mode == 1)
            imsg_print(IMSG_WARNING, &_clp_ks_msg_table, CLP_MSG_OBSOLETE_FLAG, desc.name);
    }
    if (group >= 0) {
        clp_flag_state& g = h.state[group];
        // The start marker's state remembers the group's chosen flag. With the marker at 0 and
        // flags at 1 and 2, using the first sets link to 1, and the second is then refused because
        // 2 differs. The same flag again passes this test.
        if (g.seen && g.link != t) {
            imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_EXCLUSIVE, desc.name,
                       h.descs[g.link].name);
            return 1;
        }
        g.seen = 1;
        g.link = t;
    }
    h.state[t].seen = 1;
    ++h.cursor;
    // The following argument is only offered for splitting here; it is consumed when
    // clp_get_next_subarg or clp_get_next_arg takes it.
    h.subarg = h.cursor < h.argc ? h.argv[h.cursor] : nullptr;
    *value = h.descs[t].value;
    return 0;
}

// Takes the argument whatever it looks like, a leading dash included, so it also serves to fetch a
// flag's value.
int clp_get_next_arg(clp_handle* handle, const char** out) {
    check_handle(handle);
    if (handle->cursor >= handle->argc) {
        *out = nullptr;
        return 2;
    }
    if (handle->argv == nullptr) internal_error(CLP_MSG_BAD_ARGV);
    *out = handle->argv[handle->cursor++];
    handle->subarg = handle->cursor < handle->argc ? handle->argv[handle->cursor] : nullptr;
    return 0;
}

int clp_unget_arg(clp_handle* handle) {
    check_handle(handle);
    if (handle->cursor <= 0) return 2;
    --handle->cursor;
    handle->subarg = handle->argv[handle->cursor];
    return 0;
}

int clp_get_next_subarg(clp_handle* handle, const char** out) {
    check_handle(handle);
    if (handle->argv == nullptr) internal_error(CLP_MSG_BAD_ARGV);
    clp_handle& h = *handle;
    if (h.subarg == nullptr) {
        if (h.cursor < h.argc) h.subarg = h.argv[h.cursor];
        *out = nullptr;
        return 2;
    }
    // The subargument equals the cursor's argument only before the first piece is taken, so the
    // cursor advances once per list. For "a,b" the calls give "a", then "b", then 2 with a null
    // output; that last call also readies the next argument.
    if (h.cursor < h.argc && h.subarg == h.argv[h.cursor]) ++h.cursor;
    char* piece = h.subarg;
    char* comma = std::strchr(piece, ',');
    if (comma != nullptr) {
        *comma = '\0';
        h.subarg = comma + 1;
    } else {
        h.subarg = nullptr;
    }
    *out = piece;
    return 0;
}

// With strip, "-v[erbose]" is copied as "-verbose". size includes the terminator, so a longer name
// is cut to size - 1 characters; a size of zero or less writes nothing and still returns 0.
int clp_get_last_flag_name(const clp_handle* handle, int strip, int size, char* buffer) {
    check_handle(handle);
    if (handle->last_flag == nullptr) return 2;
    if (size <= 0) return 0;
    int n = 0;
    for (const char* p = handle->last_flag; *p != '\0' && n < size - 1; ++p) {
        if (strip && (*p == '[' || *p == ']')) continue;
        buffer[n++] = *p;
    }
    buffer[n] = '\0';
    return 0;
}

// Reads the environment afresh rather than a handle's stored mode; 1 tells the caller to refuse
// the command.
int clp_check_obsolete() {
    switch (clp_obsolete_mode()) {
    case 1: imsg_print(IMSG_WARNING, &_clp_ks_msg_table, CLP_MSG_OBSOLETE_SYNTAX); return 0;
    case 2: imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_OBSOLETE_SYNTAX); return 1;
    default: return 0;
    }
}
