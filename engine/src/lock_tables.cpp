// The task's lock tables: built when a database is opened shared, released
// with its locks when it is closed.
#include <cstring>

#include "dbcall.h"
#include "dbint.h"
#include "btree.h"
#include "lm.h"
#include "lmc.h"
#include "lock_task.h"

namespace {

// Appends a file to a descriptor's list unless it is there already.
void add_file(lock_descr& d, std::int16_t file, std::int16_t* room) {
    // The scan stops at d.nfiles, so entries that an earlier descriptor left in the shared `room`
    // are not seen. Callers must set d.nfiles to 0 before the first file.
    for (int i = 0; i < d.nfiles; ++i)
        if (room[i] == file) return;
    room[d.nfiles++] = file;
}

// Gives a descriptor its own copy of the files gathered in `room`.
int finish_descr(lock_descr& d, const std::int16_t* room, int msg) {
    // If the allocation below fails, the pointer stays null and the caller does not raise its
    // table's count, so the half-made descriptor is never counted as part of the table.
    d.files = nullptr;
    if (d.nfiles > 0) {
        d.files = static_cast<std::int16_t*>(
            d_calloc(static_cast<std::size_t>(d.nfiles), sizeof(std::int16_t)));
        if (!d.files) return dberr_code(DBE_NOMEMORY, msg, "");
        // The copy is needed because `room` is overwritten for the next descriptor.
        std::memcpy(d.files, room, sizeof(std::int16_t) * static_cast<std::size_t>(d.nfiles));
    }
    d.keep = 0;
    d.kind = 'f';
    d.prev = 'f';
    d.listed = 0;
    return 0;
}

// Counts are in elements, while alloc_table takes bytes. The stored count is not raised here: the
// caller does that once the new entries are valid.
template <class T>
int grow(T** table, int new_count, int old_count, int msg) {
    if (new_count <= old_count) return 0;
    if (alloc_table(table, sizeof(T) * static_cast<std::size_t>(new_count),
                    sizeof(T) * static_cast<std::size_t>(old_count)) != 0)
        return dberr_code(DBE_NOMEMORY, msg, "");
    return 0;
}

// Frees only the file lists of entries [first, last); the table itself stays. A null table ends
// the loop at once.
void free_descrs(lock_descr* t, int first, int last) {
    for (int i = first; t && i < last; ++i) d_free(&t[i].files);
}

// Removes entries [first, first + n) of a descriptor table and renumbers the
// files of the later ones.
void remove_descrs(lock_descr* t, int& total, int first, int n, int file_first, int file_n) {
    if (!t || n <= 0 || first + n > total) return;
    // The file lists must go before the move, which overwrites the entries holding their pointers.
    free_descrs(t, first, first + n);
    std::memmove(t + first, t + first + n,
                 sizeof(lock_descr) * static_cast<std::size_t>(total - first - n));
    // `total` refers to the caller's stored count, so the table's length changes here and the loop
    // below sees only the surviving entries.
    total -= n;
    // With file_first 3 and file_n 2, file 6 becomes 4 and file 2 stays as it is.
    for (int i = 0; i < total; ++i)
        for (int j = 0; j < t[i].nfiles; ++j)
            if (t[i].files[j] >= file_first + file_n)
                t[i].files[j] = static_cast<std::int16_t>(t[i].files[j] - file_n);
}

// Closes the gap in one per-file array; with total 7, first 2 and n 3, entries 5 and 6 move to 2
// and 3. The total is passed by value because several arrays share one length, which the caller
// lowers after the last of them.
template <class T>
void remove_entries(T* t, int total, int first, int n) {
    if (!t || n <= 0 || first + n > total) return;
    std::memmove(t + first, t + first + n, sizeof(T) * static_cast<std::size_t>(total - first - n));
}

}  // namespace

// Guarantees: every record type, set and key field of the open databases
// has its descriptor (free) and every file its counters, and both packets
// have room for the task's files.
int bld_lock_tables() {
    lock_task_state& lk = db_global.lk;
    const int files = db_global.size_ft;
    if (grow(&lk.read_count, files, lk.nfile_entries, 102) != 0 ||
        grow(&lk.excl_count, files, lk.nfile_entries, 102) != 0 ||
        grow(&lk.keep_count, files, lk.nfile_entries, 102) != 0 ||
        grow(&lk.lm_file, files, lk.nfile_entries, 102) != 0)
        return db_status;
    // One count serves all four arrays, so it rises only after every one of them has grown.
    if (files > lk.nfile_entries) lk.nfile_entries = files;

    // The extra element keeps the request above zero bytes when there are no files.
    std::int16_t* room = static_cast<std::int16_t*>(
        d_calloc(static_cast<std::size_t>(files) + 1, sizeof(std::int16_t)));
    if (!room) return dberr_code(DBE_NOMEMORY, 103, "");
    int st = 0;

    // Record types: the data file and the key files of their key fields.
    if (st == 0 && (st = grow(&lk.rec_locks, db_global.size_rt, lk.nrec_locks, 103)) == 0) {
        // Starting at the old count leaves the descriptors of databases already open alone, with
        // their lock kinds and keep flags. The count rises one by one, so after a failure it
        // covers just the finished descriptors, whose lists lock_tables_free can release.
        for (int r = lk.nrec_locks; r < db_global.size_rt && st == 0; ++r) {
            lock_descr& d = lk.rec_locks[r];
            d.nfiles = 0;
            const RECORD_ENTRY& rt = db_global.record_table[r];
            add_file(d, rt.rt_file, room);
            // With rt_fields 12 and rt_fdtot 3 this visits fields 12 to 14. Two keys in the same
            // key file add that file once.
            for (int f = rt.rt_fields; f < rt.rt_fields + rt.rt_fdtot; ++f) {
                const FIELD_ENTRY& fd = db_global.field_table[f];
                if (fd.fd_key != NOKEY && fd.fd_keyfile >= 0) add_file(d, fd.fd_keyfile, room);
            }
            st = finish_descr(d, room, 103);
            if (st == 0) lk.nrec_locks = r + 1;
        }
    }
    // Sets: the data files of the owner and of every member record type.
    if (st == 0 && (st = grow(&lk.set_locks, db_global.size_st, lk.nset_locks, 104)) == 0) {
        for (int s = lk.nset_locks; s < db_global.size_st && st == 0; ++s) {
            lock_descr& d = lk.set_locks[s];
            d.nfiles = 0;
            const SET_ENTRY& se = db_global.set_table[s];
            add_file(d, db_global.record_table[se.st_own_rt].rt_file, room);
            for (int m = se.st_members; m < se.st_members + se.st_memtot; ++m)
                add_file(d, db_global.record_table[db_global.member_table[m].mt_record].rt_file,
                         room);
            st = finish_descr(d, room, 104);
            if (st == 0) lk.nset_locks = s + 1;
        }
    }
    // Fields: a key field covers its key file; other fields cover nothing.
    if (st == 0 && (st = grow(&lk.key_locks, db_global.size_fd, lk.nkey_locks, 105)) == 0) {
        // Fields that are no keys still take an entry, with nfiles 0, so that a field's index in
        // field_table is also its index in key_locks.
        for (int f = lk.nkey_locks; f < db_global.size_fd && st == 0; ++f) {
            lock_descr& d = lk.key_locks[f];
            d.nfiles = 0;
            const FIELD_ENTRY& fd = db_global.field_table[f];
            if (fd.fd_key != NOKEY && fd.fd_keyfile >= 0) add_file(d, fd.fd_keyfile, room);
            st = finish_descr(d, room, 105);
            if (st == 0) lk.nkey_locks = f + 1;
        }
    }
    // Freed before the status is tested, so that the failure path releases it too.
    d_free(&room);
    if (st != 0) return st;

    // The `listed` flag lets a descriptor into the held list once, so one slot per descriptor is
    // enough: 4 record types, 3 sets and 20 fields need 27.
    const int descrs = lk.nrec_locks + lk.nset_locks + lk.nkey_locks;
    if (descrs > lk.held_size) {
        if (alloc_table(&lk.held, sizeof(int) * static_cast<std::size_t>(descrs),
                        sizeof(int) * static_cast<std::size_t>(lk.held_size)) != 0)
            return dberr_code(DBE_NOMEMORY, 105, "");
        lk.held_size = descrs;
    }

    // The packets are sized for one entry per file, since merge_file folds repeated requests for a
    // file into a single entry.
    const std::size_t req = lm_lock_packet_capacity(files), fre = lm_free_packet_capacity(files);
    if (lk.req_size < req) {
        if (alloc_table(&lk.req_pkt, req, lk.req_size) != 0)
            return dberr_code(DBE_NOMEMORY, 105, "");
        lk.req_size = req;
    }
    if (lk.free_size < fre) {
        if (alloc_table(&lk.free_pkt, fre, lk.free_size) != 0)
            return dberr_code(DBE_NOMEMORY, 105, "");
        lk.free_size = fre;
    }
    lock_reply_buffer(lm_lock_reply_size(files));
    return 0;
}

// Gives up the read counts of one database's files, or of all files when dbn is negative, and
// frees those files in a single packet. Does nothing unless db_open is 1.
int free_dblocks(int dbn) {
    if (db_global.db_open != 1) return 0;
    lock_task_state& lk = db_global.lk;
    int first = 0, last = db_global.size_ft;
    if (dbn >= 0) {
        first = db_global.db_table[dbn].ft_offset;
        last = first + db_global.db_table[dbn].Size_ft;
    }
    int st = 0;
    if (lk.read_count && lk.free_pkt) {
        lm_put16(lk.free_pkt, LM_PKT_COUNT, 0);
        int n = 0;
        // The counters may cover fewer files than size_ft, hence the second bound.
        for (int f = first; f < last && f < lk.nfile_entries; ++f) {
            // Negative counts (-1 for write, -2 for 'i') are nonzero too, so those files are freed
            // as well.
            if (lk.read_count[f] == 0) continue;
            lk.read_count[f] = 0;
            // A file with an exclusive count loses its read count but stays out of the packet, so
            // its lock remains.
            if (lk.excl_count[f] != 0) continue;
            if (lm_free_packet_capacity(n + 1) > lk.free_size) {
                st = dberr_code(DBE_SYSERR, 137, "");
                break;
            }
            // The packet carries the lock manager's slot, not the local file number. The third
            // file (n = 2) goes 4 bytes past LM_PKT_ENTRIES and makes the count 3.
            lm_put16(lk.free_pkt, LM_PKT_ENTRIES + 2 * std::size_t(n), lk.lm_file[f]);
            lm_put16(lk.free_pkt, LM_PKT_COUNT, static_cast<std::int16_t>(++n));
        }
        if (st == 0 && n > 0) {
            if (int rc = lmc_free(lk.lm_user, lk.free_pkt, lm_free_packet_capacity(n)); rc != 0)
                st = rc == DBE_LMSYNC ? rc : dberr_code(rc, 512, "");
        }
    }
    // This runs even when the send failed. For a single database the descriptors keep their kinds
    // here.
    if (dbn < 0) reset_locks();
    key_reset(db_global.size_ft);
    return st;
}

// Rebuilds the held list from the descriptors themselves, which is needed once their indexes have
// shifted or the list ran short.
void lock_held_rebuild() {
    lock_task_state& lk = db_global.lk;
    lk.nheld = 0;
    lk.held_short = 0;
    auto gather = [&lk](lock_descr* t, int n, int table) {
        for (int i = 0; t && i < n; ++i) {
            t[i].listed = 0;
            if (t[i].kind == 'f' && !t[i].keep) continue;
            if (!lk.held || lk.nheld >= lk.held_size) {
                // With held_short set, walk_held visits every descriptor instead of the list, so a
                // lock that found no slot is still reached.
                lk.held_short = 1;
                continue;
            }
            t[i].listed = 1;
            // The table number sits above the index bits, and walk_held splits the two again.
            lk.held[lk.nheld++] = (table << LOCK_HELD_SHIFT) | i;
        }
    };
    gather(lk.rec_locks, lk.nrec_locks, LOCK_TABLE_REC);
    gather(lk.set_locks, lk.nset_locks, LOCK_TABLE_SET);
    gather(lk.key_locks, lk.nkey_locks, LOCK_TABLE_KEY);
}

// Releases memory only and tells the lock manager nothing, so locks have to be given up
// beforehand, as free_dblocks does.
void lock_tables_free(int dbn) {
    lock_task_state& lk = db_global.lk;
    if (dbn < 0) {
        free_descrs(lk.rec_locks, 0, lk.nrec_locks);
        free_descrs(lk.set_locks, 0, lk.nset_locks);
        free_descrs(lk.key_locks, 0, lk.nkey_locks);
        d_free(&lk.rec_locks);
        d_free(&lk.set_locks);
        d_free(&lk.key_locks);
        // Zero counts make the next bld_lock_tables build from entry 0.
        lk.nrec_locks = lk.nset_locks = lk.nkey_locks = 0;
        d_free(&lk.held);
        lk.nheld = lk.held_size = lk.held_short = 0;
        d_free(&lk.read_count);
        d_free(&lk.excl_count);
        d_free(&lk.keep_count);
        d_free(&lk.lm_file);
        d_free(&lk.req_pkt);
        d_free(&lk.free_pkt);
        lk.nfile_entries = 0;
        lk.req_size = lk.free_size = 0;
        return;
    }
    // The offsets and sizes must still describe the tables with this database in them, so the call
    // has to come before the entry is removed or renumbered.
    const DB_ENTRY& db = db_global.db_table[dbn];
    remove_descrs(lk.rec_locks, lk.nrec_locks, db.rt_offset, db.Size_rt, db.ft_offset, db.Size_ft);
    remove_descrs(lk.set_locks, lk.nset_locks, db.st_offset, db.Size_st, db.ft_offset, db.Size_ft);
    remove_descrs(lk.key_locks, lk.nkey_locks, db.fd_offset, db.Size_fd, db.ft_offset, db.Size_ft);
    // Held entries store table indexes, which the removals above have just shifted.
    lock_held_rebuild();
    const int first = db.ft_offset, n = db.Size_ft;
    if (first + n > lk.nfile_entries) return;
    remove_entries(lk.read_count, lk.nfile_entries, first, n);
    remove_entries(lk.excl_count, lk.nfile_entries, first, n);
    remove_entries(lk.keep_count, lk.nfile_entries, first, n);
    remove_entries(lk.lm_file, lk.nfile_entries, first, n);
    // Lowered last, because each removal above needs the old length.
    lk.nfile_entries -= n;
}
