// Versions: their place in the version tree (element, branch, number, id
// string, the batch lookups), their checkouts, predecessors and merges,
// the mastership check of their labels, and where their data lives.
//
// A version is an object of meta-type 8 (version), 3 (directory version)
// or 6 (derived-object version).  Each query traces "%s called" at level 3
// of "qib/ver" and runs in a read transaction of its own on the handle
// (nested in any the caller holds).  While "qib/ver" is traced at level 1
// the version arguments are checked: a null dbid is the internal error
// "Invalid input arguments to "%s"." and one of another meta-type the
// internal error "Operation "%s" not supported for object of type "%s".",
// both 1001; without tracing they go to the database unexamined, whose own
// answer for a bad dbid is mapped.  A failure aborts the query's own level
// while it is still open.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr const char* VER_SUBSYS = "qib/ver";

// The messages of "qib/ver" (0-based indexes; catalog numbers are the
// indexes plus one).
extern const imsg_msg_table _ver_qib_msg_table;
inline constexpr int VER_MSG_COUNT = 22;
enum : int {
    VER_MSG_NO_DATA = 10,   // "Version has no data."
    VER_MSG_TMP_FILE = 14,  // "(%s) Unable to create temporary file: %s."
};

// The number of a version that has none (a checked-out version).
inline constexpr qib_ver_num_t VER_NUM_NONE = 0xFFFFFFFFu;
// The id string's work buffer: a branch path of up to 1023 bytes, the
// separator and the number or a name of up to 255 bytes, with the NUL.
inline constexpr int VER_BRANCH_PNAME_SIZE = 1024;
inline constexpr int VER_WK_NAME_SIZE = 256;
inline constexpr int VER_IDSTR_WORK_SIZE = VER_BRANCH_PNAME_SIZE + VER_WK_NAME_SIZE;
// Versions per read transaction of the batch lookups and their fallbacks.
inline constexpr int VER_ELEMS_BATCH = 100;
inline constexpr int VER_DETAILS_BATCH = 100;
inline constexpr int VER_CRDES_BATCH = 50;
inline constexpr int VER_BRTYPES_BATCH = 50;
// Label types read per batch of the mastership check.
inline constexpr int VER_MODMASTER_BATCH = 50;

// ---- Structure ------------------------------------------------------------------------------

// The element holding the version; *elem 0 on failure.
tbs_status_t ver_get_elem(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* elem);
// The branch holding the version; *branch 0 on failure.
tbs_status_t ver_get_branch(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* branch);
// The version's number on its branch; 1002 (with VER_NUM_NONE) for a
// checked-out version, 0 with VER_NUM_NONE for one that has no number and
// no checkout.
tbs_status_t ver_get_ver_num(qibinfo* qibh, tbs_dbid_t ver, qib_ver_num_t* num);
// The version's id string (branch path, "/", number, or the name of
// well-known object 10 for a checked-out version); 1002 and nothing
// written when the caller may not read the version; 1084 when it does not
// fit the buffer, which then holds the cut, terminated text.  The
// meta-type is checked whatever the tracing.
tbs_status_t ver_get_idstr(qibinfo* qibh, tbs_dbid_t ver, int size, char* buf);

// Batches: entry i of every output belongs to versions[i].  Each batch of
// VER_*_BATCH versions runs in a read transaction of its own; a failure
// leaves the batches done written and the rest untouched.  When the
// database refuses the batch call (result 12), ver_get_elems and
// ver_get_details answer every version one by one through the caches.
tbs_status_t ver_get_elems(qibinfo* qibh, int count, const tbs_dbid_t* vers, tbs_dbid_t* elems);
// The crde kept only where the crde of the crde equals it; a first crde 0
// with the root directory (well-known 2) having an arriving hyperlink of
// well-known type 66 makes every crde the root directory.
tbs_status_t ver_get_elems_crdes(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                 tbs_dbid_t* elems, tbs_dbid_t* crdes);
tbs_status_t ver_get_branch_types(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                  tbs_dbid_t* brtypes);
tbs_status_t ver_get_details(qibinfo* qibh, int count, const tbs_dbid_t* vers, tbs_dbid_t* elems,
                             tbs_dbid_t* branches, qib_ver_num_t* nums);

// ---- Checkouts, predecessors, merges, label mastership --------------------------------------

// The version's checkout record; 1002 (no message) when it is not checked
// out.
tbs_status_t ver_get_ckout_info(qibinfo* qibh, tbs_dbid_t ver, qib_ckout_info_t* info);
// The record of the checkout object.
tbs_status_t ver_ckout_get_info(qibinfo* qibh, tbs_dbid_t ckout, qib_ckout_info_t* info);
// 1 in *flag when the version is checked out, else 0.
tbs_status_t ver_is_checked_out(qibinfo* qibh, tbs_dbid_t ver, int* flag);
// The replica mastering the checkout: from feature level 2 the record's
// own master when it has one, else its branch's master.  No transaction.
tbs_status_t ver_ckout_get_master(qibinfo* qibh, const qib_ckout_info_t* info,
                                  tbs_dbid_t* master);
// The version's predecessor (0 for none); *pred 0 on failure.
tbs_status_t ver_get_pred_ver(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* pred);
// The merge hyperlink (well-known type 13) from one version to the other;
// 1002 when there is none.
tbs_status_t ver_find_merge(qibinfo* qibh, tbs_dbid_t from, tbs_dbid_t to, qibinfo** hlink_qibh,
                            tbs_dbid_t* hlink);
// 1 in *conflict when a label type on the version is a modmaster type
// mastered by another replica, while the qib is replicated with mastership
// checks of modifications on; 0 otherwise.
tbs_status_t ver_check_modmaster(qibinfo* qibh, tbs_dbid_t ver, int* conflict);
// The label types on the version, one batch per call under the cursor
// protocol of qib/ob.h.
tbs_status_t ver_next_labels(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                             tbs_dbid_t* lbtypes, int* count);

// ---- Version cursors, inherited hyperlinks, interesting versions ----------------------------

// An inherited hyperlink: the version carrying it, the database record's
// type word passed through, the hyperlink's arrow in this qib and the
// order key (the predecessor steps from the version asked about).
struct qib_inh_hlink_t {
    tbs_dbid_t ver;
    tbs_dbid_t hltype;
    tbs_dbid_t hlink;
    std::int32_t order;
};
static_assert(sizeof(qib_inh_hlink_t) == 16);

// Interest bits of ver_is_interesting.
inline constexpr std::uint32_t VER_INTEREST_HLINKS = 0x1;
inline constexpr std::uint32_t VER_INTEREST_LABELS = 0x2;
inline constexpr std::uint32_t VER_INTEREST_SUB_BRANCHES = 0x4;
inline constexpr std::uint32_t VER_INTEREST_ATTRS = 0x8;
inline constexpr std::uint32_t VER_INTEREST_TASKS = 0x10;
// Label types read per batch of ver_has_label; inherited hyperlinks per
// batch of ver_get_inh_hlinks.
inline constexpr int VER_HAS_LABEL_BATCH = 16;
inline constexpr int VER_INH_HLINKS_BATCH = 8;
// The trace component of ver_get_inh_hlinks' listing.
inline constexpr const char* VER_INH_HLINKS_SUBSYS = "qib/ver_inh_hlinks";

// The branches sprouting from the version, one batch per call.
tbs_status_t ver_next_sub_branches(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                                   tbs_dbid_t* branches, int* count);
// 1 in *flag when the version carries a label of the type.
tbs_status_t ver_has_label(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t lbtype, int* flag);
// The hyperlinks the version inherits from its ancestry (down to anc_ver,
// 0: the root), of the type (0: any); selector goes to the database as the
// nearest-only word.  At most QIB_BATCH_MAX items a call.
tbs_status_t ver_next_inh_hlinks(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t anc_ver,
                                 tbs_dbid_t hltype, int selector, qib_cursor_h_t* cursor, int max,
                                 qib_inh_hlink_t* items, int* count);
// Every inherited hyperlink of the version in a growable array of the area
// (never the heap: 1072), sorted by order key when asked; null and 0 when
// there is none.
tbs_status_t ver_get_inh_hlinks(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t anc_ver,
                                tbs_dbid_t hltype, int selector, int sort, stg_area area,
                                qib_inh_hlink_t** items, int* count);
// Orders two items (qib_inh_hlink_t) by their order keys as signed words.
int ver_cmp_inh_hlinks(const void* a, const void* b);
// The asked bits (VER_INTEREST_*) that hold for the version; tasks count
// from feature level 7 only.
tbs_status_t ver_is_interesting(qibinfo* qibh, tbs_dbid_t ver, std::uint32_t asked,
                                std::uint32_t* bits);

// ---- Tasks ------------------------------------------------------------------------------------

// The versions linked to the task named by its dbid (when given and not 0)
// or its name, one batch per call; none below feature level 7.
tbs_status_t ver_task_get_vers(qibinfo* qibh, const char* name, const tbs_dbid_t* task,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* vers, int* count);
// The tasks linked to the version, one batch per call.
tbs_status_t ver_get_tasks(qibinfo* qibh, tbs_dbid_t ver, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count);
tbs_status_t ver_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks);

// ---- Data ---------------------------------------------------------------------------------
//
// A version's container is named by a pathname inside the element's source
// pool (kind 1); a pool's directory is relative to the storage directory or
// full on this host.  Buffers are emptied first; 1084 when a pathname does
// not fit.

// Pathnames of containers and pool directories.
inline constexpr int VER_PNAME_SIZE = 1024;
// Steps of the walk back along predecessors before it counts as a loop.
inline constexpr std::uint32_t VER_PRED_WALK_MAX = 1u << 20;

// relative: the container's pathname inside its pool; else joined to the
// source pool's full directory.  1002 when the version has no container.
tbs_status_t ver_get_container_pname(qibinfo* qibh, tbs_dbid_t ver, int relative, int size,
                                     char* buf);
// The source pool's directory (relative or full) joined with the
// container's pathname; elem 0: looked up.  1002 when none.
tbs_status_t ver_get_source_pname(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t elem, int relative,
                                  int size, char* buf);
// The nearest version at or before the version, along predecessors, that
// has a container, and the container; both 0 (status 0) when none has.
tbs_status_t ver_get_data_pred_ver(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* data_ver,
                                   tbs_dbid_t* container);
// The version's oid and number, its branch's oid and the container's
// pathname; 1001 for a null version or container.
tbs_status_t ver_get_cont_upd_info(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t container,
                                   tbs_oid_t* ver_oid, qib_ver_num_t* num, tbs_oid_t* branch_oid,
                                   int size, char* buf);

// The pathname at which the version's data is or will be, nothing
// constructed: for a whole-copy manager the source container in the source
// pool, else the raw cleartext's name in the cleartext pool, built or not.
// oid null or nil: the version's own; elem 0: looked up; relative: to the
// storage directory.  1002 when the version has no container.
tbs_status_t ver_get_data_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                tbs_dbid_t elem, int relative, int size, char* buf);
// The same in both forms at once; a size of 0 skips that form, both 0 is
// 1072.
tbs_status_t ver_get_data_pname_ext(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                    tbs_dbid_t elem, int rel_size, char* rel_buf, int full_size,
                                    char* full_buf);

// ---- Cleartexts -----------------------------------------------------------------------------
//
// A text-mode cleartext lives beside the raw one under the raw name, "."
// and the mode's word; the word comes from the platform's text-mode words,
// shared by every process of the qib.

// A suffix that the wire brings becomes part of a container's name: only
// none (null or empty) or a text-mode word is taken; anything else is the
// internal error "Invalid input arguments to "%s"." naming the query, and
// 1072, before anything is looked up or created.
tbs_status_t ver_cltxt_check_suffix(const char* query, const char* suffix);
// The same for a text mode whose word becomes the suffix: 0 or a mode
// that has a word.
tbs_status_t ver_cltxt_check_mode(const char* query, tbs_text_mode_t mode);
// Whether the server may read the file under its effective ids (those of
// the storage owner it works as, not its real ids): 0; 1052 when there is
// none; 1063 when reading is denied; another errno status otherwise.
tbs_status_t ver_cltxt_access(const char* pathname);

// ---- Cleartext construction -------------------------------------------------------------------
//
// A version's cleartext is built once by its element's type manager into a
// temporary container of the element's cleartext pool, which then becomes
// permanent under the name made from the version's oid (and the text
// mode's word); later readers find it by one existence test.  A whole-copy
// manager's source container is the cleartext, and nothing is built.
//
// Every step that reaches a type manager refuses while a transaction is
// open on the handle (1001): the caller holds none, and these operations
// end their own first.  Buffers are emptied first; 1084 when a pathname
// does not fit.  oid null or nil: the version's own; elem 0: looked up.

// The prepare step of the caller's road.  The buffer receives the pathname
// (relative to the storage directory or full) of a cleartext usable at
// once: an existing one (an unreadable one has its protection repaired
// first) or a whole-copy source container; the record stays zeroed.
// Otherwise the buffer stays empty and the record names a temporary
// container for the caller to fill, and to hand to the clean-up whatever
// becomes of it.  suffix: null, empty or a text-mode word (else 1072).
// 1002 when the version has no data.
tbs_status_t ver_construct_cltxt_prep(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                      tbs_dbid_t elem, int relative, const char* suffix,
                                      int size, char* buf, qib_cltxt_info_t* info);
// Whether the cleartext of the text mode (0: raw) exists, nothing created:
// *exists 1 and its relative pathname (a whole-copy source container's
// for such a manager) in the buffer, else 0 and the buffer empty.
tbs_status_t ver_construct_cltxt_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                       tbs_dbid_t elem, tbs_text_mode_t mode, int size, char* buf,
                                       int* exists);
// The temporary container of the record made permanent (use_pname empty
// and cltxt_cont_pname set) or only deleted (use_pname set, or a failed
// construction: cltxt_cont_pname empty); the buffer receives use_pname or
// the permanent container's pathname in the form the record asks.
tbs_status_t ver_construct_cltxt_cleanup(qibinfo* qibh, const qib_cltxt_info_t* info, int size,
                                         char* buf);
// Runs the record's manager into its temporary container (below storage),
// or into target when not empty, from its source container, or from source
// when not empty.  A manager that declares the source container the
// cleartext sets use_pname.  Every failure clears cltxt_cont_pname.
tbs_status_t ver_construct_cltxt_invoke(const char* storage, const char* target,
                                        const char* source, qib_cltxt_info_t* info);
// Built by the server: finds or builds the raw cleartext and, for a text
// mode of a text file, the converted one (from the raw one, built first
// when missing); the buffer receives the pathname for the mode.  A failure
// leaves no temporary container and no local file behind.
tbs_status_t ver_construct_cltxt(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                 tbs_dbid_t elem, int relative, tbs_text_mode_t mode, int size,
                                 char* buf);

// The pathname of the version's cleartext (raw, or in the text mode),
// constructed when it is missing.  1002 when the version has no data.
tbs_status_t ver_get_data(qibinfo* qibh, tbs_dbid_t ver, int relative, int size, char* buf);
tbs_status_t ver_get_data_text_mode(qibinfo* qibh, tbs_dbid_t ver, int relative,
                                    tbs_text_mode_t mode, int size, char* buf);
// The type manager's annotated listing of the version into out_pname; all:
// every line.  1001 with "Version has no data." when it has none.
tbs_status_t ver_get_annotated_data(qibinfo* qibh, tbs_dbid_t ver, int all,
                                    const char* out_pname);
