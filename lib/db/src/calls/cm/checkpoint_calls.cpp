// Public calls on checkpoints, the transaction start that reads the
// repository object, the release information, the mastership question of a
// metatype and the evil-twin check of a directory entry.
#include <cstdio>
#include <cstring>

#include "cm/checkpoint/checkpoint.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "base/frame/ident.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "names/ns/ns.h"
#include "objects/objlist/objlist.h"

namespace {

// Picks the release function of the handle's schema. `if constexpr` keeps just the matching branch
// in each instance.
template <class S>
void free_checkpoint_info(qib_checkpoint_info_t* info) {
    if constexpr (S::schema == 80) {
        db__checkpoint_free_info_80(info);
    } else {
        db__checkpoint_free_info_54(info);
    }
}

// The same choice as free_checkpoint_info, for the change set list.
template <class S>
void free_cset_list(qib_checkpoint_cset_list_t* entries) {
    if constexpr (S::schema == 80) {
        db__checkpoint_free_cset_list_80(entries);
    } else {
        db__checkpoint_free_cset_list_54(entries);
    }
}

// Repository object flags the transaction start takes over.
constexpr std::uint32_t REPO_FLAGS_VALID = 0x40000u;
constexpr std::uint32_t REPO_KIND_LOW = 0x20000u;
constexpr std::uint32_t REPO_KIND_HIGH = 0x100000u;
constexpr std::uint32_t REPO_MOD_MASTER = 0x2000000u;
constexpr std::uint32_t REPO_LABEL_ORDER = 0x20000000u;
constexpr int WK_REPOSITORY = 1;
// Counts the terminator, so the longest name accepted has 1,023 bytes.
constexpr std::size_t TWIN_NAME_BUFFER = 1024;
// Family feature level from which a kind-2 repository takes no updates from
// older clients.
constexpr std::int32_t GUARDED_FAMILY_FL = 3;

// Derives the kind from two bits, the high one counting only if the low one is set: 0x20000 gives
// 1, 0x120000 gives 2, and 0x100000 alone gives 0.
int repository_kind(std::uint32_t flags) {
    if ((flags & REPO_KIND_LOW) == 0) return 0;
    return (flags & REPO_KIND_HIGH) != 0 ? 2 : 1;
}

}  // namespace

int db_checkpoint_set_info(db_handle* h, tbs_dbid_t checkpoint, const qib_checkpoint_info_t* info) {
    return db::call(h, db::update_call("db_checkpoint_set_info"), {checkpoint}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        db__checkpoint_set_info<decltype(s)>(h, checkpoint, info);
        return DB_OK;
    });
}

int db_checkpoint_get_info(db_handle* h, tbs_dbid_t checkpoint, qib_checkpoint_info_t* info) {
    return db::call(h, db::read_call("db_checkpoint_get_info"), {checkpoint}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        *info = {};
        // The record was cleared just before, so a field the read does not fill is zero instead of
        // the caller's leftover. Whatever pointers it held earlier are lost, so a record in use
        // has to be freed before it is passed in again.
        db__checkpoint_get_info<decltype(s)>(h, checkpoint, info);
        return DB_OK;
    });
}

// Releases what a checkpoint info record holds, by the handle's schema. A null record is accepted
// and answers DB_OK.
int db_checkpoint_free_info(db_handle* h, qib_checkpoint_info_t* info) {
    return db::call(h, db::free_call("db_checkpoint_free_info"), {}, [&](auto s) {
        if (info != nullptr) free_checkpoint_info<decltype(s)>(info);
        return DB_OK;
    });
}

int db_checkpoint_set_cset_list(db_handle* h, tbs_dbid_t checkpoint, std::uint32_t count,
                                const qib_checkpoint_cset_list_t* entries) {
    return db::call(h, db::update_call("db_checkpoint_set_cset_list"), {checkpoint}, [&](auto s) {
        // The count is unsigned here but becomes an int for the record operation. The limit of
        // INT32_MAX / 8, which is 268,435,455, keeps that conversion in range. A null list is
        // accepted just with a count of 0.
        if (count > static_cast<std::uint32_t>(INT32_MAX / 8) ||
            (count > 0 && entries == nullptr)) {
            db::refuse(h);
        }
        db__checkpoint_set_cset_list<decltype(s)>(h, checkpoint, static_cast<int>(count), entries);
        return DB_OK;
    });
}

int db_checkpoint_get_cset_list(db_handle* h, tbs_dbid_t checkpoint, std::uint32_t* count,
                                qib_checkpoint_cset_list_t** entries) {
    return db::call(h, db::read_call("db_checkpoint_get_cset_list"), {checkpoint}, [&](auto s) {
        if (count == nullptr || entries == nullptr) db::refuse(h);
        // The record operation counts in an int, so it fills a local one, and the caller's
        // `*count` is written after the read has returned.
        int n = 0;
        db__checkpoint_get_cset_list<decltype(s)>(h, checkpoint, &n, entries);
        *count = static_cast<std::uint32_t>(n);
        return DB_OK;
    });
}

// The count is not used: the list is released by its pointer alone, and a null list answers DB_OK.
int db_checkpoint_free_cset_list(db_handle* h, std::uint32_t /*count*/,
                                 qib_checkpoint_cset_list_t* entries) {
    return db::call(h, db::free_call("db_checkpoint_free_cset_list"), {}, [&](auto s) {
        if (entries != nullptr) free_cset_list<decltype(s)>(entries);
        return DB_OK;
    });
}

// Starts a transaction and, in the same call, reads the repository object and takes its settings
// into the handle. The function has no call frame of its own, so errors come back as results. With
// DB_OK the transaction is open and the caller must end it; the failures after the start abort it
// here.
int db_start_trans_get_info(db_handle* h, int kind, int area, const db_trans_debug_t* debug,
                            tbs_dbid_t* repository, std::uint32_t* flags, tbs_oid_t* oid,
                            qib_mtype_t* mtype, tbs_dbid_t* type, std::uint32_t* family_fl) {
    // The text is cut to the size of db_debug_string and stored before any check, and
    // db_stats_get_debug reports it from there.
    if (debug != nullptr && debug->kind == DB_TRANS_DEBUG_TEXT && debug->text != nullptr) {
        std::snprintf(db_debug_string, sizeof db_debug_string, "%s", debug->text);
    }
    // Tested before the transaction starts, so this DB_FAILED leaves nothing to abort.
    if (repository == nullptr || flags == nullptr || oid == nullptr || mtype == nullptr ||
        type == nullptr || family_fl == nullptr) {
        return DB_FAILED;
    }
    const int started = db_start_trans(h, kind, area);
    if (started != DB_OK) return started;
    *repository = 0;
    *flags = 0;
    *oid = tbs_oid_t{};
    *mtype = 0;
    *type = 0;
    *family_fl = 0;
    // For this area the repository is not looked up: the transaction stays open and the outputs
    // stay zero.
    if (area == DB_AREA_DO_LINKS) return DB_OK;
    // For failures after the start: the caller gets an error and so will not end the transaction
    // itself.
    auto fail = [&](int result) {
        db_abort_trans(h);
        return result;
    };
    tbs_dbid_t repo = 0;
    const int found = db_get_wk_obj(h, WK_REPOSITORY, &repo);
    // A missing repository object is no failure. The caller sees DB_OK with repository 0 and an
    // open transaction.
    if (found == DB_NOT_FOUND) return DB_OK;
    if (found != DB_OK) return fail(found);
    std::uint32_t f = 0;
    // Type, metatype and oid go straight to the caller, while the flags stay in `f` until the read
    // has succeeded.
    const int read = db_obj_get_info(h, repo, &f, mtype, type, oid);
    if (read != DB_OK) return fail(read);
    *repository = repo;
    *flags = f;
    // Without this bit the other flags are not taken over: the handle keeps its settings and
    // `*family_fl` stays 0, though repository and flags are already filled in.
    if ((f & REPO_FLAGS_VALID) == 0) return DB_OK;
    // A handle that went bad or an owner switch that failed ends the call
    // here, with the transaction aborted and the process's own ids back,
    // instead of raising into a caller that has no frame.
    if (!db_handle_is_open(h) || db__ctrl_become_qib_owner(h) != 0) {
        db__ctrl_become_root(h);
        if (db_handle_is_open(h)) db_abort_trans(h);
        return DB_FAILED;
    }
    // Both settings are written on every start that gets here, so a cleared flag also switches the
    // setting off. Flags 0x2040000 give mod_master_check 1 and label_switch 0.
    h->mod_master_check = (f & REPO_MOD_MASTER) != 0 ? 1 : 0;
    h->label_switch = (f & REPO_LABEL_ORDER) != 0 ? 1 : 0;
    *family_fl = static_cast<std::uint32_t>(h->family_fl);
    // All four conditions must hold. For a kind-2 repository and an update, client level 2 with
    // family level 3 is refused, while client level 2 with family level 2, or client level 3, goes
    // through. Reads are let through at any level.
    const bool refused = repository_kind(f) == 2 && kind != DB_TRANS_READ &&
                         h->client_fl < GUARDED_FAMILY_FL && h->family_fl >= GUARDED_FAMILY_FL;
    // The switch to the owner is undone before either exit, so the abort in `fail` and the return
    // to the caller both happen under the process's own ids.
    db__ctrl_become_root(h);
    if (refused) return fail(DB_FL_TOO_LOW);
    return DB_OK;
}

// Answers from the handle's client level without reading a record. The schema follows from that
// level: 6 still gives DB_SCHEMA_54, 7 gives DB_SCHEMA_80.
int db_get_release_info(db_handle* h, std::uint32_t* feature_level, std::uint32_t* release,
                        std::uint32_t* schema) {
    return db::call(h, db::plain_call("db_get_release_info"), {}, [&](auto) {
        if (feature_level == nullptr || release == nullptr || schema == nullptr) db::refuse(h);
        *feature_level = static_cast<std::uint32_t>(h->client_fl);
        *release = 1;
        *schema = h->client_fl <= 6 ? DB_SCHEMA_54 : DB_SCHEMA_80;
        return DB_OK;
    });
}

int db_obj_mastered_by_replica(db_handle* h, qib_mtype_t mtype, tbs_dbid_t replica,
                               std::uint32_t* answer) {
    return db::call(h, db::read_call("db_obj_mastered_by_replica"), {}, [&](auto s) {
        if (answer == nullptr) db::refuse(h);
        *answer = 0;
        // Kinds without objects of their own to ask about are the caller's
        // mistake.
        if (mtype == 21 || mtype == 22 || mtype == 23 || mtype == 26) db::refuse(h);
        // A metatype outside 1 to QIB_MTYPE_MAX, or 19, is answered with 0 and DB_OK, unlike the
        // four refused just above.
        if (mtype < 1 || mtype > QIB_MTYPE_MAX || mtype == 19) return DB_OK;
        // The record operation reports through an int, and any nonzero value is handed out as 1.
        int flag = 0;
        db__obj_mastered_by_replica<decltype(s)>(h, mtype, replica, &flag);
        *answer = flag != 0 ? 1 : 0;
        return DB_OK;
    });
}

// Looks for an evil twin of `object` under `name` in a directory version. Of the two dbids passed
// in, just the directory version is given to the frame as an input dbid.
int db_ns_check_nsdir_ver_entry(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t object,
                                const char* name, tbs_dbid_t* twin_ver, tbs_dbid_t* twin_obj) {
    return db::call(h, db::read_call("db_ns_check_nsdir_ver_entry"), {dir_ver}, [&](auto s) {
        if (name == nullptr || twin_ver == nullptr || twin_obj == nullptr) db::refuse(h);
        // The name is folded in a buffer of 1,024 bytes: one that does not
        // fit with its terminator is refused rather than cut.
        if (std::strlen(name) >= TWIN_NAME_BUFFER) db::refuse(h);
        // The check is a plain function per schema, not a template, so the choice is made here
        // from the tag.
        if constexpr (decltype(s)::schema == 80) {
            db__ns_check_nsdir_ver_entry_80(h, dir_ver, object, name, twin_ver, twin_obj);
        } else {
            db__ns_check_nsdir_ver_entry_54(h, dir_ver, object, name, twin_ver, twin_obj);
        }
        return DB_OK;
    });
}
