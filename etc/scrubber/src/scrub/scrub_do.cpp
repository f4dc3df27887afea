// The operations of derived-object pools: their files are not removed one
// by one; unreferenced derived objects are deleted through the qib, which
// takes their containers away.

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "scrub/scrub.h"
#include "tbs/status.h"

// Ties the derived objects a qib knows to the files a pool walk found, and deletes the
// unreferenced ones in batches. scrub_do_ops is the way in: setup reads the qib's objects once
// into a hash table kept on the qib, links this pool's files to their records and queues
// unreferenced objects whose container is missing. do_scrub follows the record of its file, so it
// may be called only where do_ok said yes. Deletions gather in one batch per qib, and print sends
// what is left of it before the counts are shown.
struct scrub_sdo {
    scrub_sdo* next = nullptr;
    std::string name;  // relative to its pool directory
    std::uint32_t hash = 0;
    // Points into the pool's files vector, so that vector must not grow or move after setup. Null
    // means the walk saw no file of this name.
    scrub_file* file = nullptr;
    tbs_dbid_t dbid = 0;
    tbs_dbid_t pool_dbid = 0;
    std::int32_t refs = 0;
};

// The derived objects of one qib, made at its first derived-object pool.
struct scrub_sdv {
    scrub_qib* qib = nullptr;
    std::int32_t threshold = 0;
    int total = 0, lost_refs = 0, strands = 0, no_dos = 0, scrubs = 0, no_fscntrs = 0;
    // Owns the records; the buckets and next links are plain pointers to them. Each record has its
    // own allocation, so they stay valid while the vector grows.
    std::vector<std::unique_ptr<scrub_sdo>> records;
    scrub_sdo* buckets[SCRUB_DO_BUCKETS] = {};
    // Ids queued for deletion but not yet sent to the qib.
    std::vector<tbs_dbid_t> batch;
};

// Each byte is sign-extended before the xor, so 0xe9 enters as 0xffffffe9; reading it as unsigned
// would change the hash of names beyond ASCII. For "ab": h is 97 and k 12416, then 98 ^ 12416 =
// 12514 makes h 12611, which is bucket 647. An empty name gives 0, and overflow wraps.
std::uint32_t scrub_do_hash(const char* name) {
    std::uint32_t h = 0, k = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto b = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
        h = h + (b ^ k);
        k = h << 7;
    }
    return h;
}

namespace {

// A deletion refused while the qib is locked (1020) is tried again once
// the lock is gone, waiting a bounded time for it.
template <typename Call>
tbs_status_t when_unlocked(qibinfo* qibh, Call call) {
    tbs_status_t st = call();
    while (st == QIB_UNLOCK_STILL_LOCKED) {
        // If the wait fails, the caller gets the locked status of its own call, not the status of
        // the wait.
        if (qib_utl_wait4_unlock_qiblist(&qibh, 1, 0, 0, SCRUB_LOCK_WAIT_MINUTES) !=
            TBS_STATUS_OK)
            return st;
        st = call();
    }
    return st;
}

tbs_status_t flush(scrub_sdv* sdv) {
    if (sdv->batch.empty()) return TBS_STATUS_OK;
    const tbs_status_t st = when_unlocked(sdv->qib->qibh, [&] {
        return qib_do_delete_dos(sdv->qib->qibh, static_cast<int>(sdv->batch.size()),
                                 sdv->batch.data());
    });
    // Taken before the batch is emptied, because the error message reports it. The batch is
    // emptied on failure too, so refused ids are not sent again with the next ones.
    const int n = static_cast<int>(sdv->batch.size());
    sdv->batch.clear();
    if (st != TBS_STATUS_OK)
        scrub_msg(IMSG_ERROR, SCRUB_MSG_DO_DELETE, n, sdv->qib->name.c_str(), tbs_strerror(st));
    return st;
}

// Queues one object and sends the batch once it holds wts ids. With wts 32 and 70 objects, two
// batches go out here and the last 6 wait for do_print. A failure returned here belongs to the
// whole batch, not just to this object.
tbs_status_t delete_do(scrub_sdv* sdv, tbs_dbid_t dobj) {
    sdv->batch.push_back(dobj);
    if (static_cast<int>(sdv->batch.size()) >= scrub_set.wts) return flush(sdv);
    return TBS_STATUS_OK;
}

tbs_status_t delete_refs(scrub_sdv* sdv, std::vector<tbs_oid_t>* lost) {
    if (lost->empty()) return TBS_STATUS_OK;
    const tbs_status_t st = when_unlocked(sdv->qib->qibh, [&] {
        return qib_do_oid_delete_refs(sdv->qib->qibh, static_cast<int>(lost->size()),
                                      lost->data());
    });
    if (st != TBS_STATUS_OK)
        scrub_msg(IMSG_ERROR, SCRUB_MSG_DO_DELETE, static_cast<int>(lost->size()),
                  sdv->qib->name.c_str(), tbs_strerror(st));
    lost->clear();
    return st;
}

// Reads the qib's objects rts at a time and sorts them into lost references, strands and records
// to match with files. The cursor starts at 0 and is 0 again when the listing is done.
tbs_status_t get_qib_do_info(scrub_sdv* sdv) {
    qibinfo* h = sdv->qib->qibh;
    const int rts = scrub_set.rts;
    std::vector<tbs_oid_t> oids(static_cast<std::size_t>(rts)), lost;
    std::vector<std::int32_t> refs(static_cast<std::size_t>(rts));
    std::vector<qib_do_container_info_t> info(static_cast<std::size_t>(rts));
    std::vector<char> names(SCRUB_CONTAINER_NAMES);
    qib_cursor_h_t cursor = 0;
    tbs_status_t st = TBS_STATUS_OK;
    do {
        int count = 0;
        st = qib_ob_next_do_oid_refs(h, 0, &cursor, rts, oids.data(), refs.data(), &count);
        if (st != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_DO_REFS, sdv->qib->name.c_str(), tbs_strerror(st));
            break;
        }
        sdv->total += count;
        for (int at = 0; at < count && st == TBS_STATUS_OK;) {
            int got = 0;
            // May answer for fewer ids than asked, so the loop moves on by got: with count 64 and
            // got 40, the next call asks for the 24 from index 40.
            st = qib_do_oids_get_containers(h, &oids[static_cast<std::size_t>(at)], count - at,
                                            info.data(), SCRUB_CONTAINER_NAMES, names.data(), &got);
            // An answer for no ids would leave the position unchanged and loop forever, so it
            // counts as an error.
            if (st == TBS_STATUS_OK && got <= 0) st = TBS_ST_ERROR;
            if (st != TBS_STATUS_OK) {
                scrub_msg(IMSG_ERROR, SCRUB_MSG_DO_CONTAINERS, sdv->qib->name.c_str(),
                          tbs_strerror(st));
                break;
            }
            const char* name = names.data();
            for (int i = 0; i < got && st == TBS_STATUS_OK; ++i) {
                const qib_do_container_info_t& r = info[static_cast<std::size_t>(i)];
                // info starts at 0 with each call, while oids and refs are indexed over the whole
                // batch.
                const std::size_t j = static_cast<std::size_t>(at + i);
                const std::string nm = name;
                // The names lie end to end, each closed by a null byte. The step comes before the
                // cases below because an entry whose name goes unused still takes its place in the
                // buffer.
                name += nm.size() + 1;
                if (r.dbid1 == 0) {
                    ++sdv->lost_refs;
                    lost.push_back(oids[j]);
                    if (static_cast<int>(lost.size()) >= rts) st = delete_refs(sdv, &lost);
                } else if (!r.flag) {
                    // A strand that still has references is left alone. Strands get no record, so
                    // no later step can queue them a second time.
                    if (refs[j] == 0) {
                        ++sdv->strands;
                        st = delete_do(sdv, r.dbid1);
                    }
                } else if (!nm.empty()) {
                    auto rec = std::make_unique<scrub_sdo>();
                    rec->name = nm;
                    rec->hash = scrub_do_hash(nm.c_str());
                    rec->dbid = r.dbid1;
                    rec->pool_dbid = r.dbid2;
                    rec->refs = refs[j];
                    scrub_sdo*& head = sdv->buckets[rec->hash % SCRUB_DO_BUCKETS];
                    rec->next = head;
                    head = rec.get();
                    sdv->records.push_back(std::move(rec));
                }
            }
            at += got;
        }
    } while (st == TBS_STATUS_OK && cursor != 0);
    if (st == TBS_STATUS_OK) st = delete_refs(sdv, &lost);
    // Still open only when an error ended the loop early.
    if (cursor != 0) qib_ob_cursor_close(h, &cursor);
    return st;
}

// Whether the container (its name relative to the pool directory) is in
// the pool, looked up beneath the pool directory through no link: a link
// planted for a directory on the way would make the answer that of a
// place outside the pool.  A leaf that is itself a link is there.  1
// there, 0 missing (no such file, or a file where a directory should be),
// -1 with errno when it cannot be told (a link on the way among them).
int container_in_pool(int dir_fd, const std::string& name) {
    // O_PATH with O_NOFOLLOW gives a descriptor for a leaf link itself, and needs no read
    // permission on the file. A link further up fails with ELOOP, which falls through to -1 below.
    const int fd =
        fileutl_open_beneath(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
        ::close(fd);
        return 1;
    }
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return -1;
}

tbs_status_t detect_missing_containers(scrub_pool* pool, scrub_sdv* sdv) {
    char pname[SCRUB_PNAME_SIZE];
    tbs_status_t st = qib_pool_get_pname(pool->qib->qibh, pool->dbid, 0, sizeof pname, pname);
    if (st != TBS_STATUS_OK) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_DO_PNAME, tbs_strerror(st));
        return st;
    }
    for (const auto& rec : sdv->records) {
        // A record tied to a file is left to do_scrub, so the same object is not queued from both
        // places.
        if (rec->pool_dbid != pool->dbid || rec->file != nullptr) continue;
        const int there = container_in_pool(pool->dir_fd, rec->name);
        if (there < 0) {
            // Not known to be missing: its derived object stays, and the
            // run says why.
            scrub_msg(IMSG_WARNING, SCRUB_MSG_STAT, pname, rec->name.c_str(),
                      imsg_strerror(errno));
            continue;
        }
        if (there != 0) continue;
        int exists = 0;
        // The records date from the qib's first derived-object pool, so the object may have been
        // deleted since.
        if ((st = qib_obj_exists(pool->qib->qibh, rec->dbid, &exists)) != TBS_STATUS_OK) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_DO_MISSING, static_cast<unsigned>(rec->dbid),
                      tbs_strerror(st));
            return st;
        }
        if (!exists) continue;
        // Counts each existing object without a container, but only those with no references are
        // deleted.
        ++sdv->no_fscntrs;
        if (rec->refs == 0) {
            ++sdv->scrubs;
            if ((st = delete_do(sdv, rec->dbid)) != TBS_STATUS_OK) return st;
        }
    }
    return TBS_STATUS_OK;
}

tbs_status_t do_setup(scrub_pool* pool) {
    scrub_qib* q = pool->qib;
    if (q->sdv == nullptr) {
        auto* sdv = new scrub_sdv;
        sdv->qib = q;
        q->sdv = sdv;
        const tbs_status_t st = get_qib_do_info(sdv);
        if (st != TBS_STATUS_OK) return st;
    } else {
        // Made at an earlier pool: this pool's counts start again.
        scrub_sdv* sdv = q->sdv;
        sdv->total = sdv->lost_refs = sdv->strands = sdv->no_dos = sdv->scrubs =
            sdv->no_fscntrs = 0;
    }
    scrub_sdv* sdv = q->sdv;
    for (scrub_file& f : pool->files) {
        const std::uint32_t h = scrub_do_hash(f.rel.c_str());
        for (scrub_sdo* r = sdv->buckets[h % SCRUB_DO_BUCKETS]; r != nullptr; r = r->next) {
            // The pool is compared as well, since the table covers the whole qib and two pools may
            // hold the same relative name.
            if (r->hash == h && r->pool_dbid == pool->dbid && r->name == f.rel) {
                r->file = &f;
                f.dobj = r;
                break;
            }
        }
        if (f.dobj == nullptr) ++sdv->no_dos;
    }
    return detect_missing_containers(pool, sdv);
}

// A file with no record is refused: there is no object through which to delete it.
bool do_ok(scrub_pool*, scrub_file* f) {
    return f->dobj != nullptr && f->dobj->refs <= 0;
}

tbs_status_t do_scrub(scrub_pool* pool, scrub_file* f) {
    // Counts objects queued, before the qib has accepted their deletion.
    ++pool->qib->sdv->scrubs;
    return delete_do(pool->qib->sdv, f->dobj->dbid);
}

tbs_status_t do_print(scrub_pool* pool) {
    scrub_sdv* sdv = pool->qib->sdv;
    // Only this status is returned; a failure to delete stranded records is reported and changes
    // nothing else.
    tbs_status_t st = flush(sdv);
    int deleted = 0, left = 0;
    const tbs_status_t crs = when_unlocked(pool->qib->qibh, [&] {
        return qib_cr_delete_stranded_crs(pool->qib->qibh, 0, SCRUB_CR_AGE, SCRUB_CR_MAX, &deleted,
                                          &left);
    });
    if (crs != TBS_STATUS_OK) scrub_msg(IMSG_ERROR, SCRUB_MSG_CRS, tbs_strerror(crs));
    // Goes straight to the message table, so unlike scrub_msg it does not clear a progress line.
    // The arguments must fit the text's format in number and type.
    const auto info = [](int index, auto... args) {
        imsg_print_shared(IMSG_INFO_NP, nullptr, &_scrub_scrubber_msg_table, index, args...);
    };
    info(SCRUB_MSG_DO_STATS, pool->name.c_str());
    info(SCRUB_MSG_DO_STATS1, sdv->total, sdv->scrubs, sdv->strands);
    info(SCRUB_MSG_DO_STATS2, sdv->lost_refs, sdv->no_dos);
    if (sdv->no_fscntrs != 0) info(SCRUB_MSG_DO_STATS3, sdv->no_fscntrs);
    // The pool's files are gone from memory with it: the records point no
    // further at them.
    for (auto& r : sdv->records)
        if (r->pool_dbid == pool->dbid) r->file = nullptr;
    return st;
}

}  // namespace

const scrub_ops scrub_do_ops = {do_setup, do_ok, do_scrub, do_print};

// Drops ids still in the batch without sending them, so do_print has to run first. The dobj
// pointers of files dangle afterwards. A qib without derived-object data is fine, as deleting null
// does nothing.
void scrub_free_sdv(scrub_qib* q) {
    delete q->sdv;
    q->sdv = nullptr;
}
