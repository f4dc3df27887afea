// Read-only consistency check of the B-trees, key entries and set chains of
// one database.

#include "engine/record_check.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree.h"
#include "key_internal.h"
#include "slot_internal.h"

using namespace slot_detail;

namespace {

// Checks one database in three passes and stops at the first inconsistency, returning its status
// and a text that says where it lies. The first pass visits the slots of the data files and
// gathers the live records in recs_. The second walks each key file's tree and compares entries
// with records in both directions, and the third follows set chains from their owners and counts
// the connected members. The later passes take recs_ as complete and its types as valid, so the
// order is fixed. The database is the one current in the engine's global tables, which dt_checkdb
// must select before a checker runs.
struct finding {
    int status;
    std::string why;
};

// One live record: its address and task-wide record type.
struct live_rec {
    DB_ADDR dba;
    // An index into the global record table, so it compares directly with fd_rec and st_own_rt.
    int rt;
};

class checker {
public:
    // A pass runs only if the one before it returned 0. The text is copied out only on failure,
    // and why may be null.
    int run(std::string* why) {
        int st = collect_records();
        if (!st) st = check_keys();
        if (!st) st = check_sets();
        if (st && why) *why = why_;
        return st;
    }

private:
    std::vector<live_rec> recs_;
    std::string why_;

    // Hands st back unchanged, so a caller can record the reason and return in one statement.
    int fail(int st, std::string text) {
        why_ = std::move(text);
        return st;
    }

    int read(DB_ADDR dba, char** rec) {
        int st = read_nolock(dba, rec, 0);
        return st ? fail(st, "slot " + std::to_string(dba_slot(dba)) + " cannot be read") : 0;
    }

    int collect_records() {
        const DB_ENTRY& d = cdb();
        for (int f = d.ft_offset; f < d.ft_offset + d.Size_ft; ++f) {
            if (db_global.file_table[f].ft_type != DATA_FILE) continue;
            // A negative result is an error status and is passed on. Otherwise it is the exclusive
            // end of the slots: with 5, slots 1 to 4 are read.
            std::int64_t next = dio_pznext(f);
            if (next < 0)
                return fail(static_cast<int>(next), "page zero of a data file cannot be read");
            for (std::int64_t slot = 1; slot < next; ++slot) {
                // Addresses carry the file number relative to the database, while f indexes the
                // table shared by all open databases.
                DB_ADDR dba = make_dba(f - d.ft_offset, slot);
                char* rec;
                if (int st = read(dba, &rec)) return st;
                // A negative id marks a deleted slot. This test comes before rid_valid so that
                // such a slot is skipped, not reported as an unknown type.
                if (slot_rid(rec) < 0) continue;
                if (!rid_valid(rec))
                    return fail(DBE_SYSERR,
                                "slot " + std::to_string(slot) + " has an unknown record id");
                int rt = rec_index(rec);
                if (db_global.record_table[rt].rt_file != f)
                    return fail(DBE_SYSERR,
                                "slot " + std::to_string(slot) + " holds a type of another file");
                if (slot_dba(rec) != dba)
                    return fail(DBE_SYSERR,
                                "slot " + std::to_string(slot) + " does not hold its own address");
                recs_.push_back({dba, rt});
            }
        }
        return 0;
    }

    // ---- B-trees -----------------------------------------------------------------

    struct tree_state {
        int file;
        int slot_len, max_slots;
        std::int64_t next_node;
        // Stays -1 until the first leaf is met, whose depth then binds the others.
        int leaf_depth = -1;
        std::set<std::int64_t> seen;
        // Kept across nodes, so the order is also checked between a child's entries and those of
        // its parent.
        std::vector<char> last;  // previous entry in order (empty: none)
        std::map<int, std::vector<std::pair<std::vector<char>, DB_ADDR>>> entries;  // by prefix
    };

    // A prefix is a key number relative to the database: with key_offset 10, prefix 2 is key 12.
    // The upper bound covers all databases, so a prefix may still reach a foreign key; walk
    // rejects that by comparing the key file.
    const FIELD_ENTRY* field_of_prefix(int prefix) {
        int keyno = prefix + cdb().key_offset;
        if (keyno < cdb().key_offset || keyno >= db_global.key.count) return nullptr;
        return db_global.field_table + db_global.key.cursors[keyno].fldno;
    }

    // Orders by prefix, then value, then record address, which lies fd_len bytes after the start
    // of the value. Both prefixes must already have passed field_of_prefix, as a null field is not
    // handled here.
    int entry_cmp(const char* a, const char* b) {
        int pa = static_cast<std::int16_t>(get_be16(a + key_detail::SL_PREFIX));
        int pb = static_cast<std::int16_t>(get_be16(b + key_detail::SL_PREFIX));
        if (pa != pb) return pa - pb;
        const FIELD_ENTRY* f = field_of_prefix(pa);
        int c = fldcmp(f, a + key_data, b + key_data);
        if (c) return c;
        return dba_cmp(get_dba(a + key_data + f->fd_len), get_dba(b + key_data + f->fd_len));
    }

    // Visits the subtree in key order, checking each node before using its contents and adding its
    // entries to t.entries.
    int walk(tree_state& t, std::int64_t node, int depth) {
        std::string at = "key file node " + std::to_string(node);
        if (node <= 0 || node >= t.next_node) return fail(DBE_KEYERR, at + " is outside the file");
        // Catches loops as well as nodes shared by two parents.
        if (!t.seen.insert(node).second) return fail(DBE_KEYERR, at + " is reached twice");
        if (depth > 64) return fail(DBE_KEYERR, at + " lies too deep");
        char* pg;
        int st = dio_get(node, &pg, 0);
        if (st) return fail(st, at + " cannot be read");
        // Copy the node: the walk below reads other pages.
        int used = static_cast<std::int16_t>(get_be16(pg + key_detail::ND_USED));
        // Only the root, node 1, may be empty. The count has to be checked before it sizes the
        // copy below.
        if (used < 0 || used >= t.max_slots || (used == 0 && node != 1))
            return fail(DBE_KEYERR, at + " holds " + std::to_string(used) + " entries");
        // A node with n entries has n + 1 children. The extra DBA_SIZE bytes take in the last one:
        // with 3 entries, child(3) follows the third slot.
        std::vector<char> copy(pg, pg + key_detail::ND_SLOTS + used * t.slot_len + DBA_SIZE);
        auto child = [&](int i) {
            return static_cast<std::int64_t>(
                get_dbnum(copy.data() + key_detail::ND_SLOTS + i * t.slot_len));
        };
        bool leaf = child(0) == key_detail::NO_CHILD;
        for (int i = 0; i <= used; ++i)
            if ((child(i) == key_detail::NO_CHILD) != leaf)
                return fail(DBE_KEYERR, at + " mixes leaf and inner children");
        if (leaf) {
            if (t.leaf_depth < 0)
                t.leaf_depth = depth;
            else if (t.leaf_depth != depth)
                return fail(DBE_KEYERR, at + " is a leaf on another level");
        }
        for (int i = 0; i <= used; ++i) {
            // Child i holds what sorts before entry i, so it is walked first. The last round, i ==
            // used, has a child but no entry.
            if (!leaf && (st = walk(t, child(i), depth + 1)) != 0) return st;
            if (i == used) break;
            const char* s = copy.data() + key_detail::ND_SLOTS + i * t.slot_len;
            int prefix = static_cast<std::int16_t>(get_be16(s + key_detail::SL_PREFIX));
            const FIELD_ENTRY* f = field_of_prefix(prefix);
            // Must precede entry_cmp and the uses of fd_len below, which rely on a valid field.
            if (!f || f->fd_keyfile != t.file)
                return fail(DBE_KEYERR, at + " holds an entry of no key field of the file");
            // Equal values are accepted here if their addresses ascend; a fully identical entry is
            // not.
            if (!t.last.empty() && entry_cmp(t.last.data(), s) >= 0)
                return fail(DBE_KEYERR, at + " is out of order");
            t.last.assign(s, s + t.slot_len);
            t.entries[prefix].emplace_back(
                std::vector<char>(s + key_data, s + key_data + f->fd_len),
                get_dba(s + key_data + f->fd_len));
        }
        return 0;
    }

    int check_keys() {
        const DB_ENTRY& d = cdb();
        for (int kf = d.ft_offset; kf < d.ft_offset + d.Size_ft; ++kf) {
            if (db_global.file_table[kf].ft_type != KEY_FILE) continue;
            // key_init wants a field number, and any key field of this file will do to set the
            // slot sizes read from kop. A key file without key fields is skipped.
            int any = -1;
            for (int i = d.fd_offset; i < d.fd_offset + d.Size_fd; ++i)
                if (db_global.field_table[i].fd_key != NOKEY &&
                    db_global.field_table[i].fd_keyfile == kf)
                    any = i;
            if (any < 0) continue;
            // Saved and put back so that the check leaves the task's last key field as it was.
            int save_last = db_global.key.last_fldno;
            key_init(any);
            db_global.key.last_fldno = static_cast<std::int16_t>(save_last);
            tree_state t;
            t.file = kf;
            t.slot_len = key_detail::kop.slot_len;
            t.max_slots = key_detail::kop.max_slots;
            t.next_node = dio_pznext(kf);
            if (t.next_node < 0)
                return fail(static_cast<int>(t.next_node),
                            "page zero of a key file cannot be read");
            if (int st = walk(t, 1, 0)) return st;
            for (int i = d.fd_offset; i < d.fd_offset + d.Size_fd; ++i) {
                const FIELD_ENTRY* f = db_global.field_table + i;
                if (f->fd_key == NOKEY || f->fd_keyfile != kf) continue;
                // A key without entries gets an empty list here, so check_field still reports
                // records that should have been listed.
                if (int st = check_field(i, t.entries[f->fd_keyno - d.key_offset])) return st;
            }
        }
        return 0;
    }

    // Checks that each entry names a fitting record with the same value, then that each live
    // record of the type is listed unless its optional key is absent.
    int check_field(int fn, const std::vector<std::pair<std::vector<char>, DB_ADDR>>& entries) {
        const FIELD_ENTRY* f = db_global.field_table + fn;
        std::string name = "key field " + std::to_string(fn - cdb().fd_offset);
        std::set<DB_ADDR> listed;
        char buf[KEY_MAXLEN];
        for (const auto& [value, dba] : entries) {
            if (!listed.insert(dba).second) return fail(DBE_KEYERR, name + " lists a record twice");
            if (check_dba(dba) != 0)
                return fail(DBE_KEYERR, name + " names an address outside its file");
            char* rec;
            if (int st = read(dba, &rec)) return st;
            if (rec_index(rec) != f->fd_rec)
                return fail(DBE_KEYERR, name + " names a record of another type or a deleted slot");
            if (!optkey_present(f, rec))
                return fail(DBE_KEYERR, name + " has an entry while the optional-key bit is clear");
            const char* stored = rec + f->fd_ptr;
            // A compound key is built from the record's data into buf; other keys are compared
            // where they lie in the record.
            if (f->fd_type == COMKEY) {
                key_bldcom(fn, rec + db_global.record_table[f->fd_rec].rt_data, buf, 1);
                stored = buf;
            }
            if (fldcmp(f, stored, value.data()) != 0)
                return fail(DBE_KEYERR, name + " holds a value its record does not");
        }
        // The reverse direction: with records in slots 1, 2 and 3 and entries for 1 and 3, slot 2
        // is reported.
        for (const live_rec& r : recs_) {
            if (r.rt != f->fd_rec) continue;
            char* rec;
            if (int st = read(r.dba, &rec)) return st;
            if (optkey_present(f, rec) && !listed.count(r.dba))
                return fail(DBE_KEYERR,
                            name + " misses the entry of slot " + std::to_string(dba_slot(r.dba)));
        }
        if (f->fd_key == UNIQUE) {
            // The entries are in tree order, so equal values are neighbours and comparing adjacent
            // pairs is enough.
            for (size_t i = 1; i < entries.size(); ++i)
                if (fldcmp(f, entries[i - 1].first.data(), entries[i].first.data()) == 0)
                    return fail(DBE_KEYERR, name + " is unique but holds a value twice");
        }
        return 0;
    }

    // ---- Sets ----------------------------------------------------------------------

    int check_sets() {
        // Compares two counts per set. If the owners' chains hold 3 and 2 members but 6 records
        // name an owner, one record is connected without being in a chain.
        const DB_ENTRY& d = cdb();
        for (int s = d.st_offset; s < d.st_offset + d.Size_st; ++s) {
            const SET_ENTRY& se = db_global.set_table[s];
            std::string name = "set " + std::to_string(s - d.st_offset);
            std::int64_t chained = 0;
            for (const live_rec& o : recs_) {
                if (o.rt != se.st_own_rt) continue;
                std::int64_t n = 0;
                if (int st = check_chain(s, o.dba, name, &n)) return st;
                chained += n;
            }
            std::int64_t connected = 0;
            for (const live_rec& r : recs_) {
                if (member_entry(s, r.rt) < 0) continue;
                char* rec;
                if (int st = read(r.dba, &rec)) return st;
                MEM_PTR mp;
                if (r_gmem(s, rec, &mp))
                    return fail(DBE_SYSERR, name + " member pointer cannot be read");
                if (mp.owner)
                    ++connected;
                else if (mp.prev || mp.next)
                    return fail(DBE_SYSERR, name + ": an unconnected record keeps neighbours");
            }
            if (connected != chained)
                return fail(DBE_SYSERR, name + ": " + std::to_string(connected) +
                                            " records are connected but " +
                                            std::to_string(chained) + " are chained");
        }
        return 0;
    }

    // Follows one owner's chain from first to last; *count is set only when the whole chain
    // passes.
    int check_chain(int s, DB_ADDR owner, const std::string& name, std::int64_t* count) {
        const SET_ENTRY& se = db_global.set_table[s];
        std::string at = name + " of owner slot " + std::to_string(dba_slot(owner));
        char* rec;
        if (int st = read(owner, &rec)) return st;
        SET_PTR sp;
        r_gset(s, rec, &sp);
        // First and last must both be set or both be null, and an empty chain must count 0. A
        // non-empty chain with count 0 fails at its first member below.
        if (!sp.first != !sp.last || (!sp.first && sp.total != 0))
            return fail(DBE_SYSERR, at + ": first, last and count disagree");
        // prev starts at 0, so the first member must have no previous link.
        DB_ADDR prev = 0, cur = sp.first;
        std::vector<char> prev_rec;
        std::int64_t n = 0;
        while (cur) {
            // Also ends a circular chain: with a count of 3, the fourth step fails.
            if (++n > sp.total)
                return fail(DBE_SYSERR, at + ": the chain is longer than its count");
            if (check_dba(cur) != 0)
                return fail(DBE_SYSERR, at + ": a member address is outside its file");
            char* mrec;
            if (int st = read(cur, &mrec)) return st;
            if (slot_rid(mrec) < 0 || member_entry(s, rec_index(mrec)) < 0)
                return fail(DBE_SYSERR, at + ": a member is deleted or of no member type");
            MEM_PTR mp;
            r_gmem(s, mrec, &mp);
            if (mp.owner != owner) return fail(DBE_SYSERR, at + ": a member names another owner");
            if (mp.prev != prev)
                return fail(DBE_SYSERR, at + ": a member's previous link is wrong");
            // A copy, because the sort check needs this record again after the next one has been
            // read.
            std::vector<char> here(mrec, mrec + db_global.record_table[rec_index(mrec)].rt_len);
            if ((se.st_order == 'a' || se.st_order == 'd') && !prev_rec.empty()) {
                int c = sort_cmp(s, prev_rec.data(), here.data());
                // Equal sort values pass in either order.
                if (se.st_order == 'a' ? c > 0 : c < 0)
                    return fail(DBE_SYSERR, at + ": members are out of sort order");
            }
            prev_rec = std::move(here);
            prev = cur;
            cur = mp.next;
        }
        if (n != sp.total) return fail(DBE_SYSERR, at + ": the chain is shorter than its count");
        // For an empty chain both sides are 0.
        if (prev != sp.last)
            return fail(DBE_SYSERR, at + ": the chain does not end at the last member");
        *count = n;
        return 0;
    }
};

}  // namespace

int dt_checkdb(TASK* task, int dbn, std::string* why) {
    // Comes first because the checker takes its database from cdb() and the global tables.
    DB_ENTER(dbn, task);
    checker c;
    return db_status = c.run(why);
}
