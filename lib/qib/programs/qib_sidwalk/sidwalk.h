// The identity walker: the data of one run (identity tables, object
// tables, the storage's identity) shared by the walk and dump
// (sidwalk.cpp) and the applying of a mapping (sidwalk_apply.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

// The dump-only build has no changing options.
#ifdef QIB_SIDDUMP
inline constexpr bool SIDWALK_CAN_CHANGE = false;
inline constexpr const char* SIDWALK_PROG = "qib_siddump";
#else
inline constexpr bool SIDWALK_CAN_CHANGE = true;
inline constexpr const char* SIDWALK_PROG = "qib_sidwalk";
#endif

// Limits.
inline constexpr int SIDWALK_MIN_FETCH = 128;          // object numbers per fetch, at least
inline constexpr int SIDWALK_DEFAULT_MAX_OBJS = 128;   // objects per transaction
inline constexpr int SIDWALK_PATH_SIZE = 1024;         // pathname buffers
inline constexpr int SIDWALK_MAP_LINE_SIZE = 4096;     // a mapping file line
inline constexpr int SIDWALK_MAX_GROUPS = 32;          // the storage's group list
inline constexpr unsigned long SIDWALK_DOT_EVERY = 10240;  // objects per progress dot
inline constexpr int SIDWALK_MTYPES = 44;              // meta-types 1 .. 44

// Meta-types the walker treats by kind.
inline constexpr qib_mtype_t SW_MT_QIB = 1, SW_MT_DIR_ELEM = 2, SW_MT_DIR_VER = 3,
                             SW_MT_TREE = 4, SW_MT_FILE_ELEM = 5, SW_MT_DO_VER = 6,
                             SW_MT_SLINK = 7, SW_MT_VERSION = 8, SW_MT_DO = 9, SW_MT_BRANCH = 11,
                             SW_MT_POOL = 12, SW_MT_ELTYPE = 13, SW_MT_POLICY = 43,
                             SW_MT_ROLEMAP = 44;

// Flags of a file element and of a derived object.
inline constexpr std::uint8_t SW_SHARED_SOURCE = 0x80;  // element: versions share one source
inline constexpr std::uint8_t SW_SOURCE_DONE = 0x40;    // element: that source protected
inline constexpr std::uint8_t SW_DO_FOUND = 0x80;       // derived object: data container found

struct sid_entry {
    std::uint32_t count = 0;
    credutl_sid_t old_sid{};
    credutl_sid_t new_sid{};
    std::string old_name;  // empty: none
    std::string new_name;
    bool has_old_name = false, has_new_name = false;
    int mapped = 0;
};
using sid_table = std::vector<sid_entry>;

// An identity named in a policy's ACL or a role map's binding.
struct sid_ref {
    int kind = 0;   // 1 user, 2 group
    int index = 0;  // into the user or group table
    std::uint32_t acl = 0;      // policy: which ACL of the information
    std::uint32_t binding = 0;  // role map: which binding
    tbs_sid_acl_id_t id{};      // the entry's identity (texts not kept)
};

struct obj_rec {
    qib_mtype_t mtype = 0;
    tbs_dbid_t dbid = 0;
    int owner = 0, group = 0;  // indexes into the user and group tables
    std::uint32_t mode = 0;
    std::uint8_t flags = 0;    // file elements, derived objects
    int elem = -1;             // versions: index into the file-element table
    std::string mgr;           // element types: the manager's name
    bool has_mgr = false;
    tbs_dbid_t rolemap = 0;    // file elements, when ACLs are in use
    std::vector<sid_ref> refs;
    qib_policy_info_t policy{};  // policies
    qib_rolemap_info_t rmap{};   // role maps
    bool has_info = false;
};

// The storage's recorded identity as table indexes.
struct stg_ident {
    int user = 2, group = 2;
    std::vector<int> groups;
};

struct pool_rec {
    tbs_dbid_t dbid = 0;
    std::int32_t kind = 0;
    std::string rel, abs;
};

struct sidwalk_run {
    // Options.
    bool verbose = false, debug = false, nobody = false, raw = false, sidhistory = false,
         unknown = false, execute = false, delete_groups = false, recover = false;
    const char* profile = nullptr;
    const char* mapfile = nullptr;
    const char* logfile = nullptr;
    int max_objs = SIDWALK_DEFAULT_MAX_OBJS;
    int start_pos = 0, end_pos = 0;
    bool have_type = false;
    const char* tag = nullptr;
    const char* dump = nullptr;

    // The qib.
    qibinfo* qibh = nullptr;
    std::int32_t feature_level = 0, acl_level = 0;
    bool acls = false;
    char host[SIDWALK_PATH_SIZE] = {};
    char stg[SIDWALK_PATH_SIZE] = {};
    credutl_sid_credentials_t ids{};  // the recorded owner, group and groups

    // Tables.
    sid_table users, groups, map_users, map_groups;
    stg_ident stgid;
    std::vector<obj_rec> objs[SIDWALK_MTYPES + 1];
    // File elements' places in objs[SW_MT_FILE_ELEM] by dbid, for their
    // versions walked after them.
    std::unordered_map<tbs_dbid_t, int> elem_index;
    std::vector<pool_rec> pools;
    // Object numbers of one fetch: as many as -max_objs asks, and only
    // allocated (not filled), so a large request costs what it holds.
    std::unique_ptr<tbs_dbid_t[]> buf;
    int buf_size = 0;
    unsigned long total = 0;

    // Applying.
    std::FILE* log = nullptr;
    bool unreadable_file = false;
    unsigned long since_dot = 0;
};

// sidwalk.cpp
const char* sw_mtype_word(qib_mtype_t mtype);
void sw_sid_text(const credutl_sid_t& sid, char* buf);
// The current identity of an entry: its new one when mapped.
const credutl_sid_t& sw_current(const sid_entry& e);

// Called once the tables are resolved, before the changes; the shipped
// program sets none (a test build may, to change the database between the
// walk and the changes as another client would).
extern void (*sidwalk_before_apply)(sidwalk_run& r);

// sidwalk_apply.cpp
// Stages 1 to 5 (with recover only stage 5): 0 or the status that stopped
// them.
tbs_status_t sw_apply(sidwalk_run& r);
// Rebuilding, before the tables are resolved and after stage 5.
tbs_status_t sw_recover_tree(sidwalk_run& r);
tbs_status_t sw_recover_groups(sidwalk_run& r);
