// Whole ACLs and role maps as text: printing, writing to a stream and
// parsing text files; the permission names each generic permission stands
// for.
#include <cerrno>
#include <cstring>
#include <memory>

#include "ks/stg.h"
#include "ks/strutl.h"
#include "tbs/cmsg.h"
#include "tbs/rolemap.h"
#include "tbs_acl_internal.h"

using namespace tbs_acl_detail;

namespace {

// Size of the line buffer and of each text buffer. As they are equal, any piece of a line read by
// each_line fits its buffer without being cut.
constexpr std::size_t LINE = 1024;

// Holds the formatting mutex for the length of a scope, so that early returns after a failed
// conversion release it too. Copying is forbidden because a second object would unlock the mutex
// twice.
struct interlock_hold {
    interlock_hold() { zephthread_mutex_lock(&fmt_interlock); }
    ~interlock_hold() { zephthread_mutex_unlock(&fmt_interlock); }
    interlock_hold(const interlock_hold&) = delete;
    interlock_hold& operator=(const interlock_hold&) = delete;
};

// Blanks separate the fields within a line; the wider set in is_space is what gets stripped from
// its ends.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips white space at both ends in place; returns the first kept character.
char* strip(char* s) {
    while (is_space(*s)) ++s;
    // The length is taken after the leading white space has been skipped, so a text of nothing but
    // white space has length 0 and the result points at its terminator. "  ab \n" becomes "ab".
    // The result may lie inside the buffer and must not be freed.
    std::size_t n = std::strlen(s);
    while (n > 0 && is_space(s[n - 1])) s[--n] = '\0';
    return s;
}

// Removes one newline at most. The last line of a file may have none, and an empty text is left
// alone.
void chop_newline(char* s) {
    const std::size_t n = std::strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches fclose.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens the file; on failure the status of the system error after message 18.
tbs_status_t open_text(const char* path, file_ptr& f) {
    f.reset(std::fopen(path, "r"));
    if (f) return TBS_STATUS_OK;
    // The error number is saved at once, because printing the message may change errno.
    const int err = errno;
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, path,
               imsg_strerror(err));
    return tbs_errno2status(err);
}

// Must be called straight after the failed read and while the file is still open, since it takes
// the cause from errno.
tbs_status_t read_failed(const char* path) {
    const int err = errno;
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_READ_FILE, path,
               imsg_strerror(err));
    return tbs_errno2status(err);
}

// Prints the line number and then the expected form. It returns the status so that callers can
// report and leave in one statement.
tbs_status_t syntax_error(int line_no) {
    imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_SYNTAX, line_no);
    imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_ENTRY_FORM);
    return TBS_ST_ERROR;
}

// Splits a stripped entry line at its last blank into identity and
// permission texts (each in its own buffer).
tbs_status_t split_entry(char* line, int line_no, char* id_text, char* perm_text) {
    char* last = nullptr;
    // The last blank counts because an identity may contain blanks itself. "a b  rw" is cut at the
    // second of the two blanks: the permissions are "rw", and "a b " is stripped to "a b". The
    // line must come in stripped, or a trailing blank would leave the permissions empty.
    for (char* p = line; *p != '\0'; ++p)
        if (is_blank(*p)) last = p;
    // A single word has no separator, so one of the two parts is missing.
    if (last == nullptr) return syntax_error(line_no);
    strutl_cpy_buf(perm_text, last + 1, LINE);
    *last = '\0';
    char* id = strip(line);
    if (*id == '\0') return syntax_error(line_no);
    strutl_cpy_buf(id_text, id, LINE);
    return TBS_STATUS_OK;
}

// Reads the permission text of a line; message 9 on failure.
tbs_status_t read_perms(const char* perm_text, int line_no, const tbs_acl_perm_set_flag_t* table,
                        int count, const tbs_acl_generic_map_t* map,
                        tbs_acl_permission_set_t* mask) {
    tbs_status_t st = tbs_acl_utl_perm_set_from_str(perm_text, table, count, map, mask);
    if (st != 0)
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PARSE_PERMS, perm_text, line_no,
                   tbs_strerror(st));
    return st;
}

// Reads the lines of a text file: each line (counted from 1) goes to handle,
// which answers a status; the first failure stops the reading.
template <typename Handle>
tbs_status_t each_line(const char* path, Handle handle) {
    file_ptr f;
    if (tbs_status_t st = open_text(path, f); st != 0) return st;
    char buf[LINE];
    int line_no = 0;
    // The text still has its newline when the handler gets it. Handlers may edit the buffer, but
    // the next read overwrites it, so whatever they keep must be copied.
    while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
        ++line_no;
        if (tbs_status_t st = handle(buf, line_no); st != 0) return st;
    }
    // fgets returns null both at the end of the file and on an error; only ferror tells them
    // apart.
    if (std::ferror(f.get())) return read_failed(path);
    return TBS_STATUS_OK;
}

}  // namespace

// ---- Printing ----------------------------------------------------------------

tbs_status_t tbs_acl_utl_print(tbs_acl_h_t acl, const tbs_acl_perm_set_flag_t* table, int count,
                               const tbs_acl_generic_map_t* map) {
    interlock_hold hold;
    // The loop below dereferences the ACL, so a handle without entries has to leave here.
    if (tbs_acl_num_entries(acl) == 0) {
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_ACL);
        return TBS_STATUS_OK;
    }
    for (std::uint32_t i = 0; i < acl->count; ++i) {
        char id[LINE];
        // Lines already printed stay printed when a later identity cannot be converted.
        if (tbs_status_t st = tbs_acl_utl_id_to_str(&acl->entries[i].id, sizeof id, id); st != 0)
            return st;
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_ENTRY_LINE, id,
                   tbs_acl_utl_perm_set_to_str(acl->entries[i].mask, table, count, map));
    }
    return TBS_STATUS_OK;
}

// Does the work for all the printing functions of SID ACLs and is the one that takes the mutex;
// the wrappers must not take it as well.
tbs_status_t tbs_sid_acl_utl_print_genl(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                        int count, const tbs_acl_generic_map_t* map, int indent) {
    interlock_hold hold;
    const std::uint32_t n = tbs_sid_acl_num_entries(acl);
    if (n == 0) {
        // The message for an empty ACL gets no indent argument, so the caller's indent has no
        // effect on it.
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_ACL_INDENT);
        return TBS_STATUS_OK;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        char id[LINE];
        if (tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e.id, sizeof id, id); st != 0) return st;
        // The indent goes out as a message of its own before the entry, which lets one pair
        // message serve any depth.
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PAD, indent, "");
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PAIR, id,
                   tbs_acl_utl_perm_set_to_str(e.mask, table, count, map));
    }
    return TBS_STATUS_OK;
}

tbs_status_t tbs_sid_acl_utl_print_indent(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                          int count, const tbs_acl_generic_map_t* map, int indent) {
    return tbs_sid_acl_utl_print_genl(acl, table, count, map, indent);
}

tbs_status_t tbs_sid_acl_utl_print(tbs_sid_acl_h_t acl, const tbs_acl_perm_set_flag_t* table,
                                   int count, const tbs_acl_generic_map_t* map) {
    // Callers that give no indent get 4.
    return tbs_sid_acl_utl_print_indent(acl, table, count, map, 4);
}

// Writes one "identity permissions" line per entry, the form split_entry takes apart. An empty ACL
// writes nothing, so the stream carries only entries and no messages.
tbs_status_t tbs_sid_acl_utl_output(std::FILE* stream, tbs_sid_acl_h_t acl,
                                    const tbs_acl_perm_set_flag_t* table, int count,
                                    const tbs_acl_generic_map_t* map) {
    const std::uint32_t n = tbs_sid_acl_num_entries(acl);
    for (std::uint32_t i = 0; i < n; ++i) {
        const tbs_acl_cooked_ent_t& e = acl->cooked->entries[i];
        char id[LINE];
        if (tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e.id, sizeof id, id); st != 0) return st;
        std::fprintf(stream, "%s %s\n", id, tbs_acl_utl_perm_set_to_str(e.mask, table, count, map));
    }
    return TBS_STATUS_OK;
}

// Prints each role on a line of its own, followed by its identities. One buffer serves both, as
// each text is printed before the next overwrites it.
tbs_status_t tbs_rolemap_acl_utl_print(tbs_rolemap_acl_h_t map) {
    if (tbs_rolemap_acl_num_role_bindings(map) == 0) {
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_EMPTY_ROLEMAP);
        return TBS_STATUS_OK;
    }
    for (std::uint32_t i = 0; i < map->count; ++i) {
        const tbs_acl_role_binding_t& b = map->bindings[i];
        char text[LINE];
        if (tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b.role, sizeof text, text); st != 0)
            return st;
        imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_INDENT_LINE, text);
        for (std::uint32_t j = 0; j < b.count; ++j) {
            if (tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b.ids[j], sizeof text, text); st != 0)
                return st;
            imsg_print(IMSG_OK, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_INDENT2_LINE, text);
        }
    }
    return TBS_STATUS_OK;
}

tbs_status_t tbs_rolemap_acl_utl_output(tbs_rolemap_acl_h_t map, std::FILE* stream) {
    // Writes a line per pair, so a role with two identities appears twice, once with each. A role
    // without identities produces no line and is lost when the text is parsed again.
    for (std::uint32_t i = 0; map != nullptr && i < map->count; ++i) {
        const tbs_acl_role_binding_t& b = map->bindings[i];
        for (std::uint32_t j = 0; j < b.count; ++j) {
            char role[LINE], id[LINE];
            if (tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b.role, sizeof role, role); st != 0)
                return st;
            if (tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b.ids[j], sizeof id, id); st != 0)
                return st;
            std::fprintf(stream, "%s --> %s\n", role, id);
        }
    }
    return TBS_STATUS_OK;
}

// ---- Parsing -----------------------------------------------------------------

tbs_status_t tbs_acl_utl_parse(const char* path, const tbs_acl_perm_set_flag_t* table, int count,
                               const tbs_acl_generic_map_t* map, tbs_acl_h_t* out) {
    tbs_acl_h_t acl = nullptr;
    if (tbs_status_t st = tbs_acl_create(&acl); st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, "tbs_acl_create",
                   tbs_strerror(st));
        return st;
    }
    // Frees the half-built ACL on every failure below. The lambda's parameter gives tbs_acl_free
    // the pointer variable it wants the address of.
    std::unique_ptr<tbs_acl_pvt_t, void (*)(tbs_acl_pvt_t*)> hold(
        acl, [](tbs_acl_pvt_t* a) { tbs_acl_free(&a); });
    tbs_status_t st = each_line(path, [&](char* buf, int line_no) -> tbs_status_t {
        // The test comes before stripping, so an indented mark is read as an entry. The SID parser
        // strips first and accepts marks at any depth.
        if (buf[0] == '#') return TBS_STATUS_OK;  // only a mark in the first column
        chop_newline(buf);
        char* line = strip(buf);
        if (*line == '\0') return TBS_STATUS_OK;
        char id_text[LINE], perm_text[LINE];
        if (tbs_status_t s = split_entry(line, line_no, id_text, perm_text); s != 0) return s;
        tbs_acl_id_t id{};
        if (tbs_status_t s = tbs_acl_utl_id_from_str(id_text, &id); s != 0) {
            // The conversion may have filled some fields before it failed, so the identity is
            // freed here; the guard that does it for the later returns does not exist yet.
            tbs_acl_free_id(&id);
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PARSE_ID, id_text, line_no);
            return s;
        }
        // Frees the parsed identity on each way out, success included, since tbs_acl_set_entry
        // stores a copy.
        struct id_release {
            tbs_acl_id_t* id;
            ~id_release() { tbs_acl_free_id(id); }
        } release{&id};
        tbs_acl_permission_set_t mask = 0;
        if (tbs_status_t s = read_perms(perm_text, line_no, table, count, map, &mask); s != 0)
            return s;
        tbs_acl_id_t shallow = id;  // the check may point fields at the shared empty text
        // An identity that appears on two lines keeps the permissions of the later one, because
        // setting an entry replaces its mask.
        if (tbs_status_t s = tbs_acl_set_entry(acl, &shallow, mask); s != 0) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_SET_ENTRY, line_no,
                       tbs_strerror(s));
            return s;
        }
        return TBS_STATUS_OK;
    });
    // Ownership passes to the caller only when the whole file was accepted; otherwise *out is not
    // touched.
    if (st == 0) *out = hold.release();
    return st;
}

// Parses one line into an existing ACL and edits the given buffer while doing so. An empty line is
// accepted and adds nothing. Comment marks are not recognised here, so callers have to filter them
// out, as tbs_sid_acl_utl_parse does.
tbs_status_t tbs_sid_acl_utl_parse_str(char* buf, int line_no, const tbs_acl_perm_set_flag_t* table,
                                       int count, const tbs_acl_generic_map_t* map,
                                       tbs_sid_acl_h_t* acl) {
    chop_newline(buf);
    char* line = strip(buf);
    if (*line == '\0') return TBS_STATUS_OK;
    char id_text[LINE], perm_text[LINE];
    if (tbs_status_t s = split_entry(line, line_no, id_text, perm_text); s != 0) return s;
    tbs_sid_acl_id_t id{};
    tbs_status_t st = tbs_sid_acl_utl_id_from_str(id_text, &id);
    if (st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PARSE_ID, id_text, line_no);
    } else {
        tbs_acl_permission_set_t mask = 0;
        st = read_perms(perm_text, line_no, table, count, map, &mask);
        if (st == 0) {
            // The set function may blank fields of the identity it is given. Passing a shallow
            // copy keeps the original pointers for the release below.
            tbs_sid_acl_id_t shallow = id;
            st = tbs_sid_acl_set_entry(*acl, &shallow, mask);
            if (st != 0)
                imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_SET_ENTRY, line_no,
                           tbs_strerror(st));
        }
    }
    // Every path after the identity was declared meets here, so it is freed exactly once, even if
    // only part of it was parsed.
    tbs_sid_acl_free_id(&id);
    return st;
}

tbs_status_t tbs_sid_acl_utl_parse(const char* path, const tbs_acl_perm_set_flag_t* table,
                                   int count, const tbs_acl_generic_map_t* map,
                                   tbs_sid_acl_h_t* out) {
    tbs_sid_acl_h_t acl = nullptr;
    if (tbs_status_t st = tbs_sid_acl_create(&acl); st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "tbs_sid_acl_create", tbs_strerror(st));
        return st;
    }
    std::unique_ptr<tbs_acl_pvt_t, void (*)(tbs_acl_pvt_t*)> hold(
        acl, [](tbs_acl_pvt_t* a) { tbs_sid_acl_free(&a); });
    tbs_status_t st = each_line(path, [&](char* buf, int line_no) -> tbs_status_t {
        // Stripping first lets a comment mark be indented. The line parser strips again, which
        // changes nothing on a line already stripped.
        char* line = strip(buf);
        if (*line == '#') return TBS_STATUS_OK;
        return tbs_sid_acl_utl_parse_str(line, line_no, table, count, map, &acl);
    });
    if (st == 0) *out = hold.release();
    return st;
}

tbs_status_t tbs_rolemap_acl_utl_parse(const char* path, tbs_rolemap_acl_h_t* out) {
    tbs_rolemap_acl_h_t map = nullptr;
    if (tbs_status_t st = tbs_rolemap_acl_create(&map); st != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "tbs_rolemap_acl_create", tbs_strerror(st));
        return st;
    }
    std::unique_ptr<tbs_rolemap_acl_pvt_t, void (*)(tbs_rolemap_acl_pvt_t*)> hold(
        map, [](tbs_rolemap_acl_pvt_t* m) { tbs_rolemap_acl_free(&m); });
    // Shared by a line without an arrow and by a binding the map refuses: both report the line
    // number and then the expected form.
    auto binding_error = [](int line_no) {
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_SET_BINDING, line_no);
        imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_ROLEMAP_FORM);
    };
    tbs_status_t st = each_line(path, [&](char* buf, int line_no) -> tbs_status_t {
        char* line = strip(buf);
        if (*line == '#') return TBS_STATUS_OK;
        chop_newline(line);
        line = strip(line);
        if (*line == '\0') return TBS_STATUS_OK;
        // The first arrow divides the line, so the role text cannot contain "-->". In "R --> X"
        // the arrow starts at index 2; ending the text there leaves "R " and, three characters on,
        // " X", which are stripped to "R" and "X".
        char* arrow = std::strstr(line, "-->");
        if (arrow == nullptr) {
            binding_error(line_no);
            return TBS_ST_ERROR;
        }
        *arrow = '\0';
        char* left = strip(line);
        char* right = strip(arrow + 3);
        tbs_sid_acl_id_t role{}, id{};
        // One guard frees both identities. They start out zeroed, so it can also run when the role
        // failed to parse and the other was never reached.
        struct ids_release {
            tbs_sid_acl_id_t *a, *b;
            ~ids_release() {
                tbs_sid_acl_free_id(a);
                tbs_sid_acl_free_id(b);
            }
        } release{&role, &id};
        if (tbs_status_t s = tbs_sid_acl_utl_id_from_str(left, &role); s != 0) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PARSE_ID, left, line_no);
            return s;
        }
        if (tbs_status_t s = tbs_sid_acl_utl_id_from_str(right, &id); s != 0) {
            imsg_print(IMSG_ERROR, &_tbs_acl_tbs_msg_table, TBS_ACL_MSG_PARSE_ID, right, line_no);
            return s;
        }
        // The guard frees role and identity after a success too, so the map must not depend on
        // their memory once this call returns.
        if (tbs_status_t s = tbs_rolemap_acl_add_role_binding(map, &role, &id); s != 0) {
            binding_error(line_no);
            return s;
        }
        return TBS_STATUS_OK;
    });
    if (st == 0) *out = hold.release();
    return st;
}

// ---- Permission names of the generic permissions ---------------------------------

tbs_status_t tbs_acl_utl_create_child_set(const char* name, std::uint32_t mask,
                                          const tbs_acl_perm_set_flag_t* table, int count,
                                          tbs_acl_child_set_t* out) {
    // The set owns its name and its list of permission names; both are released by
    // tbs_acl_free_child_set. On failure here the name is null and the list members are left
    // unset.
    if (!dup(name, &out->name)) {
        out->name = nullptr;
        return report_no_memory();
    }
    strutl_flag_item_t items[TBS_ACL_MAX_PERM_ROWS];
    // The local array has a fixed size, so rows beyond TBS_ACL_MAX_PERM_ROWS are ignored.
    if (count > TBS_ACL_MAX_PERM_ROWS) count = TBS_ACL_MAX_PERM_ROWS;
    for (int i = 0; i < count; ++i) items[i] = {table[i].name, table[i].mask};
    // Both start empty, so the set gets defined values even if no row matches the mask.
    char** names = nullptr;
    int n = 0;
    strutl_flags_to_str_list(mask, items, count, &names, &n);
    out->names = names;
    out->count = n;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_acl_utl_get_generic_child_map(const tbs_acl_generic_map_t* map,
                                               const tbs_acl_perm_set_flag_t* table, int count,
                                               tbs_acl_generic_child_map_t* out) {
    // Starts zeroed, so a generic permission that the map leaves at 0 ends up with a null name and
    // no list, which the free functions accept.
    tbs_acl_generic_child_map_t result{};
    tbs_acl_perm_set_flag_t combined[TBS_ACL_MAX_PERM_ROWS];
    const int n = tbs_acl_utl_compute_allowed_flags(table, count, combined);
    // Ties each generic name to its mask and to its place in the result, so that one loop can fill
    // all four sets.
    const struct {
        const char* name;
        std::uint32_t mask;
        tbs_acl_child_set_t* set;
    } generics[] = {
        {"Full", map->full, &result.full},
        {"Change", map->change, &result.change},
        {"Read", map->read, &result.read},
        {"Execute", map->execute, &result.execute},
    };
    for (const auto& g : generics)
        if (g.mask != 0) (void)tbs_acl_utl_create_child_set(g.name, g.mask, combined, n, g.set);
    *out = result;
    return TBS_STATUS_OK;
}

void tbs_acl_free_child_set(tbs_acl_child_set_t* set) {
    release(set->name);
    // The strings go before the array that holds them. The null test covers a set that never got a
    // list.
    for (std::int32_t i = 0; set->names != nullptr && i < set->count; ++i) stg_free(set->names[i]);
    stg_array_free(set->names);
    // With the list pointer and count reset, a second call finds no strings to free.
    set->names = nullptr;
    set->count = 0;
}

// Releases the contents only; the map structure itself belongs to the caller.
void tbs_acl_free_generic_child_map(tbs_acl_generic_child_map_t* map) {
    tbs_acl_free_child_set(&map->read);
    tbs_acl_free_child_set(&map->change);
    tbs_acl_free_child_set(&map->execute);
    tbs_acl_free_child_set(&map->full);
}
