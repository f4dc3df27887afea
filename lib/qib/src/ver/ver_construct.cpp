// Cleartext construction: the prepare step shared by both roads, the
// clean-up that publishes or deletes a temporary container, the manager's
// run, and the construction by the server, directly on the storage or
// through the file-transfer service.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "qib/elem.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/obj.h"
#include "qib/pool.h"
#include "qib/qib_xfer.h"
#include "qib/tsop.h"
#include "qib/utl.h"
#include "qib/ver.h"
#include "qib/ver_cltxt.h"
#include "tbs/text_mode_words.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

// Finds the cleartext of a version or builds it, and hands back its pathname. One record,
// qib_cltxt_info_t, carries a construction through three steps: the prepare step names a temporary
// container in it, the invoke step has the manager fill that container or notes that the source
// container serves, and the clean-up publishes or deletes it. ver_construct_cltxt runs these steps
// in that order for the raw cleartext and, for a text element with a text mode, converts the
// result into a second record. A prepared record must reach the clean-up, or its temporary
// container stays behind.
constexpr const char* source = "lib/qib/src/ver/ver_construct.cpp";
constexpr int source_pool_kind = 1;
constexpr int cltxt_pool_kind = 3;
constexpr std::size_t pname_size = VER_PNAME_SIZE;

// A null pointer and an oid of zero bytes both mean "not given"; prep_subr then reads the oid from
// the version itself.
bool nil_oid(const tbs_oid_t* oid) {
    const tbs_oid_t null_oid{};
    return oid == nullptr || std::memcmp(oid, &null_oid, sizeof null_oid) == 0;
}

// The text into the caller's buffer; 1084 (the buffer emptied) when it
// does not fit.
tbs_status_t copy_out(const char* text, int size, char* buf, int line) {
    // The size is tested before the cast, because a negative int would turn into a huge size_t.
    // The same test guards the write to buf[0], so a buffer of no size is never touched.
    if (size <= 0 || strutl_cpy_buf(buf, text, static_cast<std::size_t>(size)) != 0) {
        if (size > 0) buf[0] = '\0';
        return too_small(source, line);
    }
    return TBS_STATUS_OK;
}

// dir "/" leaf into a pathname buffer of ours.
tbs_status_t join(const char* dir, const char* leaf, char (&out)[pname_size]) {
    // The array is taken by reference, so sizeof gives the full buffer and not the size of a
    // pointer. On failure the name is emptied, since callers here read an empty name as "none".
    const tbs_status_t st = utl_concat_pname(dir, leaf, sizeof out, out);
    if (st != TBS_STATUS_OK) out[0] = '\0';
    return st;
}

// A record's texts must end inside their fields: a record that came over
// the wire is read no further than that.
bool record_terminated(const qib_cltxt_info_t* info) {
    // strnlen returns the limit itself when it meets no terminator, so a result equal to the
    // field's size means an unterminated text. The manager's name is tested on its own because its
    // field has its own size.
    for (const char* f : {info->cltxt_pool_pname, info->cltxt_cont_pname, info->src_pool_pname,
                          info->src_cont_pname, info->tmp_cont_pname, info->use_pname})
        if (::strnlen(f, pname_size) == pname_size) return false;
    return ::strnlen(info->mgr_name, sizeof info->mgr_name) < sizeof info->mgr_name;
}

// The prepare step.  prepare set: a construction is prepared when no
// cleartext serves; clear: pathnames are only looked up.
tbs_status_t prep_subr(qibinfo* qibh, const char* query, tbs_dbid_t ver, const tbs_oid_t* oid,
                       tbs_dbid_t elem, int relative, const char* suffix, int size, char* buf,
                       qib_cltxt_info_t* info, bool prepare) {
    // With TBS_STATUS_OK the answer lies in buf. A name there is a cleartext ready for use, and
    // info is then empty. An empty buf means that info holds a prepared construction if prepare is
    // set, or that there is no cleartext yet if it is clear. TBS_ST_NOT_FOUND means the version
    // has no source container.
    frame f(qibh, query, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    buf[0] = '\0';
    *info = qib_cltxt_info_t{};
    const char* stg = nullptr;
    if ((st = map_get_stg_pname(qibh, &stg)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (elem == 0 && (st = map_ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    tbs_oid_t ver_oid{};
    if (!nil_oid(oid))
        ver_oid = *oid;
    else if ((st = map_obj_get_oid(qibh, ver, &ver_oid)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    tbs_dbid_t cltxt_pool = 0, eltype = 0;
    // Both forms of the pool's pathname are fetched while the transaction is open: the full one
    // for access from this process, the relative one for the transfer service. The caller's
    // relative flag later picks which of them is returned.
    char cltxt_full[pname_size] = "", cltxt_rel[pname_size] = "";
    int whole_copy = 0;
    if ((st = elem_get_pool(qibh, elem, cltxt_pool_kind, &cltxt_pool)) != TBS_STATUS_OK ||
        (st = pool_get_pname(qibh, cltxt_pool, 0, sizeof cltxt_full, cltxt_full)) !=
            TBS_STATUS_OK ||
        (st = pool_get_pname(qibh, cltxt_pool, 1, sizeof cltxt_rel, cltxt_rel)) != TBS_STATUS_OK ||
        (st = map_obj_get_type(qibh, elem, &eltype)) != TBS_STATUS_OK ||
        (st = map_eltype_get_tsop_wc_mgr(qibh, eltype, &whole_copy)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    char cont[pname_size] = "";
    // For an element type with whole_copy set, no container name is generated and no existing
    // cleartext is looked for. cont then stays empty, and the transaction opened above simply runs
    // on into the source lookups.
    if (!whole_copy) {
        // No lock is held over the file system's answers.
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        char full[pname_size] = "", rel[pname_size] = "";
        if ((st = pool_gen_cltxt_container_pname(qibh, cltxt_pool, &ver_oid, suffix, sizeof cont,
                                                 cont)) != TBS_STATUS_OK ||
            (st = join(cltxt_full, cont, full)) != TBS_STATUS_OK ||
            (st = join(cltxt_rel, cont, rel)) != TBS_STATUS_OK)
            return st;
        int remote = 0;
        if ((st = map_use_zephfs(qibh, &remote)) != TBS_STATUS_OK) return st;
        // Asks for the container by its full name on the storage, or by its relative name through
        // the service. Both ways answer with a status, so the cases below need not know which was
        // used.
        const auto exists = [&] {
            if (!remote) return ver_cltxt_access(full);
            tbs_fstat_db_t fs{};
            return qib_xfer_get_fstat(qibh, rel, 1, &fs);
        };
        st = exists();
        // The second question is final: any status but success, TBS_ST_ENOENT included, is
        // returned and does not lead to a construction.
        if (st == TBS_ST_EACCES) {
            // A cleartext this server cannot read: its protection is
            // recomputed from the element's, then it is asked again.
            if ((st = pool_fix_container_protection(qibh, cltxt_pool, elem, 0, cont)) !=
                TBS_STATUS_OK)
                return st;
            if ((st = exists()) != TBS_STATUS_OK) return st;
        }
        if (st == TBS_STATUS_OK) return copy_out(relative ? rel : full, size, buf, __LINE__);
        // Only a container that is absent leads on to a construction. Any other status is reported
        // and returned, so a cleartext that may exist but cannot be reached is not built a second
        // time.
        if (st != TBS_ST_ENOENT) {
            imsg_print_shared(IMSG_ERROR, VER_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                              TBS_MSG_UNABLE_TO_ACCESS, full, tbs_strerror(st));
            return st;
        }
        // Reopens the transaction ended before the file system was asked, so both paths reach the
        // source lookups with one open and the single f.end below them fits both.
        if ((st = f.start()) != TBS_STATUS_OK) return st;
    }
    // A construction: the source pool, the element's file status and the
    // version's source container.
    tbs_dbid_t src_pool = 0;
    char src_full[pname_size] = "", src_rel[pname_size] = "", src_cont[pname_size] = "";
    tbs_fstat_db_t fstat{};
    if ((st = elem_get_pool(qibh, elem, source_pool_kind, &src_pool)) != TBS_STATUS_OK ||
        (st = pool_get_pname(qibh, src_pool, 0, sizeof src_full, src_full)) != TBS_STATUS_OK ||
        (st = pool_get_pname(qibh, src_pool, 1, sizeof src_rel, src_rel)) != TBS_STATUS_OK ||
        (st = obj_get_fstat_db(qibh, elem, 0, &fstat)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // A version without a source container is an ordinary answer and not a failure of the query.
    // The transaction is therefore ended normally and the status returned without f.fail.
    st = ver_get_container_pname(qibh, ver, 1, sizeof src_cont, src_cont);
    if (st == TBS_ST_NOT_FOUND) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    int use_src = 0;
    if (prepare) {
        // The manager's name and the temporary container's name are written straight into the
        // record. If use_src comes back set, the record is emptied again further down, so that a
        // later discard finds no temporary container in it.
        if ((st = tsop_construct_ver_prep(qibh, eltype, cltxt_pool, &ver_oid, &fstat, &use_src,
                                          sizeof info->mgr_name, info->mgr_name,
                                          sizeof info->tmp_cont_pname, info->tmp_cont_pname)) !=
            TBS_STATUS_OK)
            return st;
        if (!use_src) {
            // From here the temporary container is the caller's to publish
            // or delete through the clean-up.
            info->ver_oid = ver_oid;
            info->relative = relative ? 1 : 0;
            info->cltxt_pool = cltxt_pool;
            // The pools are recorded by their relative pathnames, so the step that runs the
            // manager can join them to the storage pathname it is given, or map them through the
            // pool maps.
            std::snprintf(info->cltxt_pool_pname, sizeof info->cltxt_pool_pname, "%s", cltxt_rel);
            std::snprintf(info->cltxt_cont_pname, sizeof info->cltxt_cont_pname, "%s", cont);
            std::snprintf(info->src_pool_pname, sizeof info->src_pool_pname, "%s", src_rel);
            std::snprintf(info->src_cont_pname, sizeof info->src_cont_pname, "%s", src_cont);
            return TBS_STATUS_OK;
        }
        *info = qib_cltxt_info_t{};
    } else {
        // A lookup makes nothing; it only asks whether the source container can serve as it is. If
        // not, success with an empty buf tells the caller that no cleartext exists.
        if ((st = tsop_get_use_src_cont(qibh, eltype, cltxt_pool, 0, &use_src)) != TBS_STATUS_OK)
            return st;
        if (!use_src) return TBS_STATUS_OK;
    }
    // The source container is the cleartext.
    char path[pname_size] = "";
    // With src_rel "s/p1" and src_cont "c9", a relative request gives "s/p1/c9"; otherwise the
    // pool's full pathname takes the place of "s/p1".
    if ((st = join(relative ? src_rel : src_full, src_cont, path)) != TBS_STATUS_OK) return st;
    return copy_out(path, size, buf, __LINE__);
}

bool bad_buffer(int size, const char* buf) {
    return size <= 0 || buf == nullptr;
}

// The temporary container of a record that will not be used, deleted; the
// status of the failure that made it so passes on.
void discard(qibinfo* qibh, qib_cltxt_info_t* info) {
    // An empty temporary name means the record owns nothing: it was never prepared, or its
    // clean-up has already run. Callers can therefore discard a record without knowing how far it
    // got.
    if (info->tmp_cont_pname[0] == '\0') return;
    // With both the final name and the use name empty, the clean-up passes no final name on, which
    // makes it delete the container instead of publishing it. Its own status is dropped so that
    // the first failure is the one reported.
    info->cltxt_cont_pname[0] = '\0';
    info->use_pname[0] = '\0';
    char scratch[pname_size];
    (void)ver_construct_cltxt_cleanup(qibh, info, sizeof scratch, scratch);
    info->tmp_cont_pname[0] = '\0';
}

// A local temporary file of this call ("ver"), closed at once.
tbs_status_t local_tmp(char (&name)[pname_size]) {
    std::FILE* fp = fileutl_tmpfile_ext_binary(nullptr, nullptr, "ver", name, sizeof name);
    if (fp == nullptr) {
        // errno is saved before the message is printed, because the printing may change it and
        // both the message and the returned status need the original value.
        const int err = errno;
        imsg_print_shared(IMSG_ERROR, VER_SUBSYS, &_ver_qib_msg_table, VER_MSG_TMP_FILE,
                          "ver_construct_cltxt", std::strerror(err));
        name[0] = '\0';
        return tbs_errno2status(err);
    }
    std::fclose(fp);
    return TBS_STATUS_OK;
}

// The local files one construction makes, removed when it ends.
struct local_files {
    char target[pname_size] = "";  // the raw cleartext as the manager wrote it
    char source[pname_size] = "";  // the fetched source container
    char raw[pname_size] = "";     // a fetched raw cleartext
    char text[pname_size] = "";    // the converted cleartext
    ~local_files() {
        for (char* p : {target, source, raw, text}) drop(p);
    }
    // Emptying the name makes a second drop harmless, so a file can be removed early and the
    // destructor then skips it. In ver_construct_cltxt a target name that is still set also tells
    // the conversion that the raw cleartext is at hand locally.
    static void drop(char* p) {
        if (p[0] != '\0') ::unlink(p);
        p[0] = '\0';
    }
};

// A pool-relative directory (of a record) mapped through the pool maps
// joined with the leaf; empty when no map applies.
tbs_status_t mapped(const map_poolmap_rec_t* maps, const char* pool_rel, const char* leaf,
                    char (&out)[pname_size]) {
    out[0] = '\0';
    char dir[pname_size] = "";
    // No mapping is not an error: the status is success and out stays empty.
    // ver_construct_cltxt_invoke treats an empty pathname as not given and builds it from the
    // storage and the record.
    const tbs_status_t st = map_get_pool_mapping(maps, pool_rel, sizeof dir, dir);
    if (st != TBS_STATUS_OK || dir[0] == '\0') return st;
    return join(dir, leaf, out);
}

// The storage-relative pathname of a record's pool and leaf.
tbs_status_t in_storage(const char* pool_rel, const char* leaf, char (&out)[pname_size]) {
    return join(pool_rel, leaf, out);
}

}  // namespace

// When this succeeds with an empty buf, the caller owns the temporary container named in info and
// must finish with ver_construct_cltxt_cleanup, whether or not the manager's run succeeds. A name
// in buf means there is nothing to build or clean up.
tbs_status_t ver_construct_cltxt_prep(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                      tbs_dbid_t elem, int relative, const char* suffix, int size,
                                      char* buf, qib_cltxt_info_t* info) {
    constexpr const char* q = "ver_construct_cltxt_prep";
    if (bad_buffer(size, buf) || info == nullptr)
        return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    *info = qib_cltxt_info_t{};
    // The suffix becomes part of a container's name.
    tbs_status_t st = ver_cltxt_check_suffix(q, suffix);
    if (st != TBS_STATUS_OK) return st;
    return prep_subr(qibh, q, ver, oid, elem, relative, suffix, size, buf, info, true);
}

tbs_status_t ver_construct_cltxt_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                       tbs_dbid_t elem, tbs_text_mode_t mode, int size, char* buf,
                                       int* exists) {
    constexpr const char* q = "ver_construct_cltxt_pname";
    if (bad_buffer(size, buf) || exists == nullptr)
        return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    *exists = 0;
    tbs_status_t st = ver_cltxt_check_mode(q, mode);
    if (st != TBS_STATUS_OK) return st;
    qib_cltxt_info_t own{};
    // Mode 0 passes no suffix and so asks for the raw cleartext. The record is local and can be
    // thrown away, since a lookup prepares no temporary container. The pathname returned is the
    // relative one.
    st = prep_subr(qibh, q, ver, oid, elem, 1, mode != 0 ? tbs_text_mode_to_str(mode) : nullptr,
                   size, buf, &own, false);
    if (st == TBS_STATUS_OK) *exists = buf[0] != '\0' ? 1 : 0;
    return st;
}

tbs_status_t ver_construct_cltxt_cleanup(qibinfo* qibh, const qib_cltxt_info_t* info, int size,
                                         char* buf) {
    constexpr const char* q = "ver_construct_cltxt_cleanup";
    if (bad_buffer(size, buf) || info == nullptr)
        return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    qib_query::called(VER_SUBSYS, q);
    buf[0] = '\0';
    if (!record_terminated(info))
        return qib_query::bad_args(VER_SUBSYS, q, source, __LINE__, TBS_ST_EINVAL);
    // Three outcomes follow from two names. With use_pname set, the temporary container is deleted
    // and use_pname is the answer. With only cltxt_cont_pname set, the container is published
    // under that name. With neither, it is deleted.
    const bool use = info->use_pname[0] != '\0';
    const char* final_name =
        !use && info->cltxt_cont_pname[0] != '\0' ? info->cltxt_cont_pname : nullptr;
    tbs_status_t st = tsop_construct_ver_cleanup(qibh, info->cltxt_pool, &info->ver_oid,
                                                 info->tmp_cont_pname, final_name);
    if (st != TBS_STATUS_OK) return st;
    if (use) return copy_out(info->use_pname, size, buf, __LINE__);
    char dir[pname_size] = "";
    // The record's relative flag, kept since the prepare step, decides the form of the pathname,
    // so the answer has the form first asked for.
    if ((st = pool_get_pname(qibh, info->cltxt_pool, info->relative ? 1 : 0, sizeof dir, dir)) !=
        TBS_STATUS_OK)
        return st;
    // After a failed construction this is the pool's directory and "/",
    // which the caller that marked the failure does not use.
    st = utl_concat_pname(dir, info->cltxt_cont_pname, static_cast<std::size_t>(size), buf);
    if (st != TBS_STATUS_OK) buf[0] = '\0';
    return st;
}

// Needs no query handle: everything comes from the record and the pathnames given. The outcome
// goes back into the record, where use_pname is set if the source container serves and
// cltxt_cont_pname is emptied on failure.
tbs_status_t ver_construct_cltxt_invoke(const char* storage, const char* target, const char* src,
                                        qib_cltxt_info_t* info) {
    constexpr const char* q = "ver_construct_cltxt_invoke";
    if (storage == nullptr || info == nullptr) return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    qib_query::called(VER_SUBSYS, q);
    // Emptying the final name marks the failure in the record itself, so a clean-up that follows
    // deletes the partly written container instead of publishing it.
    const auto failed = [&](tbs_status_t st) {
        info->cltxt_cont_pname[0] = '\0';
        return st;
    };
    if (!record_terminated(info))
        return failed(qib_query::bad_args(VER_SUBSYS, q, source, __LINE__, TBS_ST_EINVAL));
    char tgt_dir[pname_size] = "", src_dir[pname_size] = "";
    const char* tgt_name = nullptr;
    const char* src_name = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    // A target given whole goes to the manager without a leaf name. Otherwise the pool's directory
    // and the temporary container's name are passed separately. The source below follows the same
    // rule.
    if (target != nullptr && target[0] != '\0') {
        if (strutl_cpy_buf(tgt_dir, target, sizeof tgt_dir) != 0)
            return failed(too_small(source, __LINE__));
    } else {
        if ((st = join(storage, info->cltxt_pool_pname, tgt_dir)) != TBS_STATUS_OK)
            return failed(st);
        tgt_name = info->tmp_cont_pname;
    }
    const bool src_given = src != nullptr && src[0] != '\0';
    if (src_given) {
        if (strutl_cpy_buf(src_dir, src, sizeof src_dir) != 0)
            return failed(too_small(source, __LINE__));
    } else {
        if ((st = join(storage, info->src_pool_pname, src_dir)) != TBS_STATUS_OK) return failed(st);
        src_name = info->src_cont_pname;
    }
    int use_src = 0;
    if ((st = tsop_construct_ver_invoke(info->mgr_name, src_dir, src_name, tgt_dir, tgt_name,
                                        &info->ver_oid, &use_src)) != TBS_STATUS_OK)
        return failed(st);
    if (!use_src) return TBS_STATUS_OK;
    // The source container is the cleartext.  A source given whole is that
    // container's own pathname (the pool maps'), never a directory to join.
    char use[pname_size] = "";
    // With storage "/stg", pool "s/p1" and container "c9", a relative record gives "s/p1/c9" and a
    // full one "/stg/s/p1/c9". A source given whole is used unchanged for a full record.
    if (info->relative)
        st = join(info->src_pool_pname, info->src_cont_pname, use);
    else if (src_given)
        st = strutl_cpy_buf(use, src_dir, sizeof use) != 0 ? too_small(source, __LINE__)
                                                           : TBS_STATUS_OK;
    else
        st = join(src_dir, info->src_cont_pname, use);
    if (st != TBS_STATUS_OK) return failed(st);
    std::snprintf(info->use_pname, sizeof info->use_pname, "%s", use);
    return TBS_STATUS_OK;
}

tbs_status_t ver_construct_cltxt(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                 tbs_dbid_t elem, int relative, tbs_text_mode_t mode, int size,
                                 char* buf) {
    constexpr const char* q = "ver_construct_cltxt";
    if (bad_buffer(size, buf)) return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    qib_query::called(VER_SUBSYS, q);
    buf[0] = '\0';
    tbs_status_t st = ver_cltxt_check_mode(q, mode);
    if (st != TBS_STATUS_OK) return st;
    // Stays 0 without a mode and also for an element that is not a text file, so asking for a text
    // mode on such an element yields its raw cleartext.
    int text = 0;
    if (mode != 0) {
        if (elem == 0 && (st = ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK) return st;
        if ((st = elem_is_text_file(qibh, elem, &text)) != TBS_STATUS_OK) return st;
    }
    int remote = 0;
    const char* stg = nullptr;
    map_poolmap_rec_t maps{};
    if ((st = map_use_zephfs(qibh, &remote)) != TBS_STATUS_OK ||
        (st = map_get_stg_pname(qibh, &stg)) != TBS_STATUS_OK ||
        (st = map_get_poolmaps(qibh, &maps)) != TBS_STATUS_OK)
        return st;

    qib_cltxt_info_t raw{}, txt{};
    local_files local;
    // Step by step; any failure deletes the temporary containers made.
    const auto fail = [&](tbs_status_t status) {
        discard(qibh, &raw);
        discard(qibh, &txt);
        buf[0] = '\0';
        return status;
    };
    if (text) {
        // The text-mode cleartext is asked for first, because finding it makes the raw one
        // unnecessary. If it is missing, txt owns a temporary container from here on, so later
        // failures must leave through fail.
        st = prep_subr(qibh, q, ver, oid, elem, relative, tbs_text_mode_to_str(mode), size, buf,
                       &txt, true);
        if (st != TBS_STATUS_OK || buf[0] != '\0') return st;
    }
    // The raw cleartext: the caller's answer without a text mode, else the
    // conversion's source, named so that this process can open it (full on
    // the storage, or relative for a fetch through the service).
    char raw_path[pname_size] = "";
    const int raw_relative = text ? remote : relative;
    st = prep_subr(qibh, q, ver, oid, elem, raw_relative, nullptr,
                   text ? static_cast<int>(sizeof raw_path) : size, text ? raw_path : buf, &raw,
                   true);
    if (st != TBS_STATUS_OK) return fail(st);
    if (!text && buf[0] != '\0') return TBS_STATUS_OK;

    // raw_path is filled only for a conversion, so it is always empty here without one. When a
    // conversion finds a raw cleartext already there, the whole build is skipped.
    if (raw_path[0] == '\0') {
        // Build the raw cleartext into the raw record's temporary container.
        char target[pname_size] = "", src[pname_size] = "", rel[pname_size] = "";
        // Through the service the manager works on local files: the source is fetched first and
        // the target is sent back afterwards. On the storage itself it works on the containers
        // directly, by their mapped pathnames where a map applies.
        if (remote) {
            if ((st = local_tmp(local.target)) != TBS_STATUS_OK ||
                (st = local_tmp(local.source)) != TBS_STATUS_OK ||
                (st = in_storage(raw.src_pool_pname, raw.src_cont_pname, rel)) != TBS_STATUS_OK ||
                (st = qib_xfer_recvfile(qibh, rel, sizeof local.source, local.source, nullptr)) !=
                    TBS_STATUS_OK)
                return fail(st);
            std::snprintf(target, sizeof target, "%s", local.target);
            std::snprintf(src, sizeof src, "%s", local.source);
        } else if ((st = mapped(&maps, raw.cltxt_pool_pname, raw.tmp_cont_pname, target)) !=
                       TBS_STATUS_OK ||
                   (st = mapped(&maps, raw.src_pool_pname, raw.src_cont_pname, src)) !=
                       TBS_STATUS_OK) {
            return fail(st);
        }
        if ((st = ver_construct_cltxt_invoke(stg, target, src, &raw)) != TBS_STATUS_OK)
            return fail(st);
        local_files::drop(local.source);
        if (remote) {
            if (raw.use_pname[0] != '\0') {
                // The local source was the container's copy; the name
                // handed back must be the container's own.
                char own[pname_size] = "", full[pname_size] = "";
                if ((st = in_storage(raw.src_pool_pname, raw.src_cont_pname, own)) !=
                        TBS_STATUS_OK ||
                    (!raw.relative && (st = join(stg, own, full)) != TBS_STATUS_OK))
                    return fail(st);
                std::snprintf(raw.use_pname, sizeof raw.use_pname, "%s", raw.relative ? own : full);
                // The source container serves, so the local target is not the cleartext. Dropping
                // its name makes a following conversion fetch the container named by raw_path
                // instead.
                local_files::drop(local.target);
            } else {
                // The data must be in the temporary container before the clean-up below publishes
                // it; in the other order an unfilled container would get the final name.
                if ((st = in_storage(raw.cltxt_pool_pname, raw.tmp_cont_pname, rel)) !=
                        TBS_STATUS_OK ||
                    (st = qib_xfer_sendfile(qibh, local.target, rel, nullptr)) != TBS_STATUS_OK)
                    return fail(st);
                // Kept as the conversion's source when one follows.
                if (!text) local_files::drop(local.target);
            }
        }
        st = ver_construct_cltxt_cleanup(
            qibh, &raw, text ? static_cast<int>(sizeof raw_path) : size, text ? raw_path : buf);
        raw.tmp_cont_pname[0] = '\0';  // published or deleted: no longer ours
        if (!text) {
            if (st != TBS_STATUS_OK) buf[0] = '\0';
            return st;
        }
        if (st != TBS_STATUS_OK) return fail(st);
    }

    // The text-mode cleartext, converted from the raw one.
    char conv_src[pname_size] = "", conv_tgt[pname_size] = "";
    if (remote) {
        // A target kept from the build above saves fetching the same data again. Otherwise
        // raw_path is fetched; it was requested in relative form for this case, which is the form
        // the service takes.
        if (local.target[0] != '\0') {
            std::snprintf(conv_src, sizeof conv_src, "%s", local.target);
        } else {
            if ((st = local_tmp(local.raw)) != TBS_STATUS_OK ||
                (st = qib_xfer_recvfile(qibh, raw_path, sizeof local.raw, local.raw, nullptr)) !=
                    TBS_STATUS_OK)
                return fail(st);
            std::snprintf(conv_src, sizeof conv_src, "%s", local.raw);
        }
        if ((st = local_tmp(local.text)) != TBS_STATUS_OK) return fail(st);
        std::snprintf(conv_tgt, sizeof conv_tgt, "%s", local.text);
    } else {
        // Without the service raw_path was requested as a full pathname, so the conversion can
        // open it directly. The target may stay empty when no pool map applies; the record then
        // still names the temporary container.
        std::snprintf(conv_src, sizeof conv_src, "%s", raw_path);
        if ((st = mapped(&maps, txt.cltxt_pool_pname, txt.tmp_cont_pname, conv_tgt)) !=
            TBS_STATUS_OK)
            return fail(st);
    }
    if (qib_query::tracing("qib/ver_cltxt", 2))
        imsg_print_shared(IMSG_TRACE, "qib/ver_cltxt", "source=%s, target=%s\n", -1, conv_src,
                          conv_tgt[0] != '\0' ? conv_tgt : txt.tmp_cont_pname);
    if ((st = ver_format_cltxt(stg, conv_src, conv_tgt, mode, &txt)) != TBS_STATUS_OK)
        return fail(st);
    local_files::drop(local.raw);
    local_files::drop(local.target);
    if (remote) {
        char rel[pname_size] = "";
        // As with the raw cleartext, the converted text is sent into its temporary container
        // before the clean-up gives it the final name.
        if ((st = in_storage(txt.cltxt_pool_pname, txt.tmp_cont_pname, rel)) != TBS_STATUS_OK ||
            (st = qib_xfer_sendfile(qibh, local.text, rel, nullptr)) != TBS_STATUS_OK)
            return fail(st);
        local_files::drop(local.text);
    }
    st = ver_construct_cltxt_cleanup(qibh, &txt, size, buf);
    txt.tmp_cont_pname[0] = '\0';
    if (st != TBS_STATUS_OK) buf[0] = '\0';
    return st;
}

// ---- The data of a version ---------------------------------------------------------------------

tbs_status_t ver_get_data_text_mode(qibinfo* qibh, tbs_dbid_t ver, int relative,
                                    tbs_text_mode_t mode, int size, char* buf) {
    constexpr const char* q = "ver_get_data_text_mode";
    if (bad_buffer(size, buf)) return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_oid_t oid{};
    tbs_dbid_t elem = 0;
    // Both values are read in one short transaction and passed on, so the construction need not
    // look up the version's oid or element again.
    if ((st = map_obj_get_oid(qibh, ver, &oid)) != TBS_STATUS_OK ||
        (st = map_ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The construction runs outside any transaction of ours.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    st = ver_construct_cltxt(qibh, ver, &oid, elem, relative, mode, size, buf);
    // A version without data is an answer the caller may expect, so TBS_ST_NOT_FOUND passes
    // through as it is; other failures go through f.fail.
    if (st == TBS_STATUS_OK || st == TBS_ST_NOT_FOUND) return st;
    return f.fail(st, __LINE__);
}

tbs_status_t ver_get_data(qibinfo* qibh, tbs_dbid_t ver, int relative, int size, char* buf) {
    return ver_get_data_text_mode(qibh, ver, relative, 0, size, buf);
}

tbs_status_t ver_get_annotated_data(qibinfo* qibh, tbs_dbid_t ver, int all, const char* out_pname) {
    constexpr const char* q = "ver_get_annotated_data";
    if (out_pname == nullptr || out_pname[0] == '\0')
        return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    char cont[pname_size] = "";
    st = ver_get_container_pname(qibh, ver, 1, sizeof cont, cont);
    // Unlike ver_get_data_text_mode, which passes TBS_ST_NOT_FOUND on, a version without a
    // container is an error here: there is nothing to annotate, so a message is printed and
    // TBS_ST_ERROR returned.
    if (st == TBS_ST_NOT_FOUND) {
        imsg_print_shared(IMSG_ERROR, VER_SUBSYS, &_ver_qib_msg_table, VER_MSG_NO_DATA);
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    tbs_oid_t oid{};
    tbs_dbid_t elem = 0, eltype = 0, src_pool = 0;
    if ((st = map_obj_get_oid(qibh, ver, &oid)) != TBS_STATUS_OK ||
        (st = ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK ||
        (st = map_obj_get_type(qibh, elem, &eltype)) != TBS_STATUS_OK ||
        (st = elem_get_pool(qibh, elem, source_pool_kind, &src_pool)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // No lock is held while the manager runs.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    if ((st = tsop_annotate(qibh, eltype, &oid, src_pool, cont, all, out_pname)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    return TBS_STATUS_OK;
}
