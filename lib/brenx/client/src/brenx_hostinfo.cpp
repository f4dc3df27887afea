// Host information and client lists.
#include "brenx/brenx_hostinfo.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brenx/brenx_msgs.h"
#include "brenx/brenx_service.h"
#include "brenx/rgy_binding.h"
#include "brenx_client_util.h"
#include "ks/clp.h"
#include "ks/date_token.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_procset.h"
#include "ks/trace.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/product.h"
#include "tbs/status.h"

using brenx_client::quiet_failure;

namespace {

// Describes a host, either from this process's own platform, product and registry data or by
// asking the broker there, whose answer then stays on the handle for later callers. Two yes-or-no
// questions build on this: whether a host answers, and whether its system family differs from
// ours. The same description goes to a broker on registration; the broker's client entries are
// fetched in pages or singly and can be written to a text file. Registered keys and the last
// existence answer are process-wide state, used under the brenx lock.
constexpr const char* WINDOWS_FAMILY = "Windows";
constexpr const char* UNRESOLVABLE = "<unresolvable numeric address>";

// The two brokers this process registered with, by their host keys.
char* registered[BRENX_CLNT_LIST_SLOTS] = {};
// The last host of the existence test and its answer.
std::string last_checked;
// Needed beside the name because a null or empty host is stored as an empty string, which would
// otherwise look like an answer already held.
bool have_last_checked = false;
tbs_status_t last_checked_status = TBS_STATUS_OK;

// Treats the description as an array of CLNT_HOSTINFO_STRINGS char pointers starting at host. This
// holds as long as host comes first and the strings follow one another; a member of another type
// among them would break the copy loop.
char** strings_of(clnt_hostinfo_t* info) {
    return &info->host;
}
const char* const* strings_of(const clnt_hostinfo_t* info) {
    return &info->host;
}

// Heap copies of the present strings of from into to (cleared first).
void copy_hostinfo(const clnt_hostinfo_t* from, clnt_hostinfo_t* to) {
    // Pointers already in the target are dropped here, not freed, so the target must not own
    // strings when it comes in. Absent strings then stay null.
    std::memset(to, 0, sizeof *to);
    const char* const* src = strings_of(from);
    char** dst = strings_of(to);
    for (int i = 0; i < CLNT_HOSTINFO_STRINGS; ++i)
        if (src[i] != nullptr) dst[i] = stg_strdup(src[i]);
}

// Compares just the prefix, so "Windows" and "Windows NT" are one family. A null name counts as
// not Windows.
bool windows_family(const char* system) {
    return system != nullptr &&
           std::strncmp(system, WINDOWS_FAMILY, std::strlen(WINDOWS_FAMILY)) == 0;
}

// The verbosity test comes first, so the subsystem is not consulted when messages are turned off
// altogether.
bool traced(int level) {
    return imsg_get_desired_verbosity() > 0 && imsg_should_trace(CLNT_LIST_SUBSYS, level);
}

// The numeric form of a client address; an IPv4-mapped address as its IPv4
// address.  False when it has none.
bool numeric_address(const struct sockaddr_storage& addr, char* buf, std::size_t size) {
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&addr);
    // Declared outside the branch because sa may point at it until the final call.
    struct sockaddr_in v4 {};
    if (sa->sa_family == AF_INET6 && sysutl_is_addr_v4mapped(sa)) {
        v4.sin_family = AF_INET;
        sysutl_get_v4mapped_addr(sa, &v4.sin_addr);
        sa = reinterpret_cast<const struct sockaddr*>(&v4);
    }
    // Other families, including the zero family of a cleared entry, have no numeric form here.
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return false;
    char serv[32];
    // The port text has to go somewhere, but it is dropped; buf receives the address alone.
    return sysutl_host_numeric(sa, size, buf, sizeof serv, serv) == 0;
}

// A null value leaves out the key as well, while an empty one is still written, as "key=;".
void write_pair(std::FILE* f, const char* key, const char* value) {
    if (value != nullptr) std::fprintf(f, "%s=%s;", key, value);
}

}  // namespace

// Fills the description mostly with borrowed strings: the casts drop const because the struct is
// shared with decoded replies, not because anyone may write or free them. The exception is
// rgy_host, which the caller must release with stg_free. A result that outlives the call or goes
// to brenx_hostinfo_free must first pass through copy_hostinfo.
tbs_status_t clnt_list_get_local_hostinfo(clnt_hostinfo_t* info) {
    std::memset(info, 0, sizeof *info);
    const char* system = nullptr;
    const char* release = nullptr;
    const char* machine = nullptr;
    // Zero means failure here, unlike the status calls below. Nothing has been allocated yet, so
    // the caller has nothing to release.
    if (tbs_platform_info(&system, &release, &machine) == 0) return TBS_ST_ERROR;
    info->os_name = const_cast<char*>(system);
    info->os_version = const_cast<char*>(release);
    info->machine = const_cast<char*>(machine);
    info->host = const_cast<char*>(sysutl_myhostname());
    info->product = const_cast<char*>(tbs_product_name());
    info->version = const_cast<char*>(tbs_product_version());
    char* rgy_host = nullptr;
    // A missing registry is no error: both registry fields stay null and the call still succeeds.
    // The region is asked for once a registry host is known.
    if (rgy_get_server_host_sil(&rgy_host) == TBS_STATUS_OK) {
        info->rgy_host = rgy_host;
        const char* region = nullptr;
        if (rgy_get_default_region(&region) == TBS_STATUS_OK)
            info->rgy_region = const_cast<char*>(region);
    }
    // Without the broker component this host tells others that it runs no servers; otherwise
    // options stays null.
    if (tbs_product_comp_test(TBS_COMP_BROKER) == 0)
        info->options = const_cast<char*>(BRENX_OPT_NO_SERVERS);
    return TBS_STATUS_OK;
}

// Takes one of three ways: the local description for a null, empty or local host name, the copy
// kept on the handle, or a call to the broker. Whichever is used, info receives heap copies that
// the caller frees with brenx_hostinfo_free. If no handle can be had, info is left untouched, so
// callers clear it beforehand and can then free it after any result.
tbs_status_t brenx_hostinfo_timeout(const char* host, int timeout, clnt_hostinfo_t* info) {
    brenx_lock_guard lock;
    // Lives outside the guarded block so that the catch part can still release it.
    brenx_handle* h = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        const bool local = host == nullptr || *host == '\0' || fileutl_is_localhost(host) == 1;
        if (local) {
            clnt_hostinfo_t mine{};
            st = clnt_list_get_local_hostinfo(&mine);
            if (st == TBS_STATUS_OK) {
                // Copied so that the caller can free every string alike; the local description
                // itself mixes borrowed and owned ones.
                copy_hostinfo(&mine, info);
                stg_free(mine.rgy_host);
            }
        } else if ((st = brenx_get_handle_prim_timeout(host, 0, &h, timeout, 1)) == TBS_STATUS_OK) {
            // A description kept by an earlier call saves the round trip. It is copied, since the
            // handle goes on holding its own.
            if (const clnt_hostinfo_t* kept = brenx_handle_hostinfo(h)) {
                copy_hostinfo(kept, info);
            } else {
                brenx_hostinfo_req_t req{};
                brenx_hostinfo_reply_t reply{};
                // The timeout argument applies to getting the handle; the call itself is given
                // this fixed limit.
                const struct timeval t = {BRENX_HOSTINFO_TIMEOUT, 0};
                const xdrproc_t xreply = ks_xdrproc(xdr_brenx_hostinfo_reply_t);
                const enum clnt_stat cs =
                    brenx_call(h, BRENX_PROC_HOSTINFO, &req.hdr,
                               ks_xdrproc(xdr_brenx_hostinfo_req_t), &req, xreply, &reply, &t);
                // The status in the reply means something only if the call went through, so the
                // transport result is looked at first.
                st = cs != RPC_SUCCESS ? quiet_failure(cs) : reply.hdr.status;
                // Runs after a failure too: the reply started out zeroed, so info ends up cleared
                // or holding whatever was decoded, and can be freed either way.
                copy_hostinfo(&reply.info, info);
                // Only an answer keeps: a failed one carries no strings, and
                // kept it would come back to later callers as a success.
                if (st == TBS_STATUS_OK) {
                    auto* keep = static_cast<clnt_hostinfo_t*>(stg_malloc(sizeof(clnt_hostinfo_t)));
                    // Running out of memory here costs just the kept copy; the caller's answer
                    // stands.
                    if (keep != nullptr) {
                        // A second set of copies is needed because the caller frees the first and
                        // the reply's own strings go away below. From the next line on the handle
                        // holds this one, so it is not freed here.
                        copy_hostinfo(&reply.info, keep);
                        brenx_handle_set_hostinfo(h, keep);
                    }
                }
                // Must follow both copies, which read the strings this releases.
                brenx_call_free(h, xreply, &reply);
            }
            brenx_free_handle(h);
            // Cleared so that the catch part cannot release the same handle again.
            h = nullptr;
        }
    }
    PFM_CATCH(status) {
        brenx_free_handle(h);
        // The condition is passed on after the cleanup, so callers see it as raised and not as a
        // status.
        pfm_raise(status);
    }
    PFM_END;
    return st;
}

tbs_status_t brenx_hostinfo(const char* host, clnt_hostinfo_t* info) {
    return brenx_hostinfo_timeout(host, BRENX_HOSTINFO_TIMEOUT, info);
}

void brenx_hostinfo_free(clnt_hostinfo_t* info) {
    if (info != nullptr) brenx_hostinfo_strings_free(info);
}

// Splits the options into words, turns BRENX_OPT_NO_SERVERS into a flag and joins the rest with
// single spaces. That word followed by "a" and "b" gives no_servers 1 and other_opts "a b"; with
// no other words other_opts stays null. The caller releases the result with
// brenx_hostinfo_free_opts.
tbs_status_t brenx_hostinfo_parse_opts(const clnt_hostinfo_t* info, brenx_hostinfo_opts* opts) {
    // Both results are set before any return, so they are defined even when parsing fails.
    opts->no_servers = 0;
    opts->other_opts = nullptr;
    if (info == nullptr || info->options == nullptr || info->options[0] == '\0')
        return TBS_STATUS_OK;
    stg_area area = stg_create_area(1024);
    if (area == STG_AREA_NULL) return TBS_ST_ENOMEM;
    int count = 0;
    char** words = nullptr;
    if (clp_parse_string(info->options, area, &count, &words) != 0) {
        stg_delete_area(&area);
        return TBS_ST_ERROR;
    }
    // Collects copies of the words, because the words themselves live in the area and vanish with
    // it.
    std::string rest;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(words[i], BRENX_OPT_NO_SERVERS) == 0) {
            opts->no_servers = 1;
            continue;
        }
        if (!rest.empty()) rest += ' ';
        rest += words[i];
    }
    stg_delete_area(&area);
    if (!rest.empty()) {
        opts->other_opts = stg_strdup(rest.c_str());
        if (opts->other_opts == nullptr) return TBS_ST_ENOMEM;
    }
    return TBS_STATUS_OK;
}

// Releases the joined text but not the struct. Clearing the pointer keeps a second call from
// freeing it twice.
void brenx_hostinfo_free_opts(brenx_hostinfo_opts* opts) {
    if (opts == nullptr) return;
    stg_free(opts->other_opts);
    opts->other_opts = nullptr;
}

// Remembers one host. Asking again for the same name returns the stored answer, a failure
// included, without a new call and with no expiry; asking for another name replaces it.
tbs_status_t brenx_exist_check(const char* host) {
    // brenx_hostinfo_timeout takes the same lock again below, so the guard has to allow nesting on
    // one thread.
    brenx_lock_guard lock;
    const std::string name = host != nullptr ? host : "";
    // The whole name is compared: a long name never takes another's answer.
    if (have_last_checked && last_checked == name) return last_checked_status;
    last_checked = name;
    have_last_checked = true;
    clnt_hostinfo_t info{};
    const tbs_status_t st = brenx_hostinfo_timeout(host, BRENX_HOSTINFO_TIMEOUT, &info);
    brenx_hostinfo_free(&info);
    // The particular failure is not kept: callers learn that the host answers or that it does not.
    last_checked_status = st == TBS_STATUS_OK ? TBS_STATUS_OK : TBS_ST_ERROR;
    return last_checked_status;
}

// Sets flag to 1 when exactly one side is in the Windows family. Windows here and Linux there
// gives 1; Linux and SunOS give 0, although they differ. The flag is written on success alone.
tbs_status_t brenx_is_hetero_server(const char* host, int* flag) {
    const char* system = nullptr;
    if (tbs_platform_info(&system, nullptr, nullptr) == 0) {
        imsg_print(IMSG_ERROR, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_NO_PLATFORM);
        return TBS_ST_ERROR;
    }
    clnt_hostinfo_t info{};
    const tbs_status_t st = brenx_hostinfo_timeout(host, BRENX_HETERO_TIMEOUT, &info);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_NO_HOSTINFO,
                   host != nullptr ? host : "", tbs_strerror(st));
        brenx_hostinfo_free(&info);
        return st;
    }
    // A missing name would count as not Windows in the comparison and yield a made-up answer, so
    // it is an error instead.
    if (info.os_name == nullptr) {
        imsg_print(IMSG_ERROR, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_NO_OS_NAME,
                   host != nullptr ? host : "");
        brenx_hostinfo_free(&info);
        return TBS_ST_ERROR;
    }
    *flag = windows_family(system) != windows_family(info.os_name) ? 1 : 0;
    brenx_hostinfo_free(&info);
    return TBS_STATUS_OK;
}

// Sends this host's description to the broker behind the handle, once per broker address. It
// returns nothing: a caller cannot tell a skipped registration from a sent or failed one.
void brenx_clnt_list_register(brenx_handle* handle) {
    brenx_lock_guard lock;
    brenx_addr_block_t broker{};
    brenx_get_addr(handle, &broker);
    if (broker.count == 0) return;
    char key[256];
    char serv[32];
    if (sysutl_host_numeric(&broker.addrs[0].sa, sizeof key, key, sizeof serv, serv) != 0) return;
    // Gives an IPv6 form a key without colons: "a::b" becomes "a__b". IPv4 forms stay as they are.
    for (char* p = key; *p != '\0'; ++p)
        if (*p == ':') *p = '_';
    // Remembers the first free slot but goes on through all of them, since the key may sit in a
    // later one. With slots {A, null}, key A returns at once and key B takes slot 1.
    int slot = -1;
    for (int i = 0; i < BRENX_CLNT_LIST_SLOTS; ++i) {
        if (registered[i] != nullptr && std::strcmp(registered[i], key) == 0) return;
        if (registered[i] == nullptr && slot < 0) slot = i;
    }
    if (slot < 0) return;  // a process registers with two brokers at most
    // The slot is taken before the call goes out and stays taken whatever comes of it, so the
    // process does not ask this broker again.
    registered[slot] = stg_strdup(key);
    if (registered[slot] == nullptr) return;
    brenx_clnt_list_register_req_t req{};
    if (clnt_list_get_local_hostinfo(&req.info) != TBS_STATUS_OK) return;
    brenx_clnt_list_register_reply_t reply{};
    const xdrproc_t xreply = ks_xdrproc(xdr_brenx_clnt_list_register_reply_t);
    const enum clnt_stat cs =
        brenx_call(handle, BRENX_PROC_CLNT_LIST_REGISTER, &req.hdr,
                   ks_xdrproc(xdr_brenx_clnt_list_register_req_t), &req, xreply, &reply);
    if (cs != RPC_SUCCESS)
        ks_clnt_perror(brenx_get_rpc_clnt(handle), "brenx_clnt_list_register call failed");
    else
        brenx_call_free(handle, xreply, &reply);
    // The one owned string of the local description; it has to last until the request has been
    // encoded.
    stg_free(req.info.rgy_host);
}

// Fetches one page of entries. The caller passes the cursor back in until done is set, and frees
// each page with brenx_clnt_list_get_free. On failure the cursor and the other results keep their
// old values.
tbs_status_t brenx_clnt_list_get(brenx_handle* handle, int selector, std::uint32_t max_entries,
                                 int* cursor, int* done, std::uint32_t* count,
                                 clnt_entry_t** entries) {
    brenx_lock_guard lock;
    // The protocol version selects both the procedure and its reply decoder; the two must change
    // together, or the reply would be read in the wrong layout.
    const bool v70 = brenx_get_server_protocol_version(handle) == BRENX_PROTOCOL_VERSION_V70;
    brenx_clnt_list_get_req_t req{};
    req.selector = selector;
    req.max_entries = max_entries;
    req.cursor = *cursor;
    brenx_clnt_list_get_reply_t reply{};
    const xdrproc_t xreply =
        ks_xdrproc(v70 ? xdr_brenx_clnt_list_get_v70_reply_t : xdr_brenx_clnt_list_get_reply_t);
    const enum clnt_stat cs =
        brenx_call(handle, v70 ? BRENX_PROC_CLNT_LIST_GET_V70 : BRENX_PROC_CLNT_LIST_GET, &req.hdr,
                   ks_xdrproc(xdr_brenx_clnt_list_get_req_t), &req, xreply, &reply);
    if (cs != RPC_SUCCESS) {
        brenx_call_free(handle, xreply, &reply);
        ks_clnt_perror(brenx_get_rpc_clnt(handle), v70 ? "brenx_clnt_list_get_v70 call failed"
                                                       : "brenx_clnt_list_get call failed");
        return TBS_ST_TIMEOUT;
    }
    if (reply.hdr.status != TBS_STATUS_OK) {
        brenx_call_free(handle, xreply, &reply);
        return reply.hdr.status;
    }
    // The entries go to the caller as they were decoded.
    *cursor = reply.next_cursor;
    *done = reply.done;
    *count = reply.count;
    *entries = reply.entries;
    return TBS_STATUS_OK;
}

// Rebuilds a reply around the entries so that the decoder's free pass can walk them. The count
// must be the one that came with the page, as it decides how many entries are visited. The handle
// is not used.
void brenx_clnt_list_get_free(brenx_handle*, std::uint32_t count, clnt_entry_t** entries) {
    if (entries == nullptr || *entries == nullptr) return;
    brenx_lock_guard lock;
    brenx_clnt_list_get_reply_t reply{};
    reply.count = count;
    reply.entries = *entries;
    xdr_free(ks_xdrproc(xdr_brenx_clnt_list_get_reply_t), reinterpret_cast<char*>(&reply));
    *entries = nullptr;
}

// Fetches the entry of a single host. On success entry takes over the decoded strings, which
// brenx_clnt_list_lookup_free releases; on failure it is not written.
tbs_status_t brenx_clnt_list_lookup(brenx_handle* handle, const char* host, clnt_entry_t* entry) {
    brenx_lock_guard lock;
    const bool v70 = brenx_get_server_protocol_version(handle) == BRENX_PROTOCOL_VERSION_V70;
    brenx_clnt_list_lookup_req_t req{};
    req.host = const_cast<char*>(host != nullptr ? host : "");
    brenx_clnt_list_lookup_reply_t reply{};
    const xdrproc_t xreply = ks_xdrproc(v70 ? xdr_brenx_clnt_list_lookup_v70_reply_t
                                            : xdr_brenx_clnt_list_lookup_reply_t);
    const enum clnt_stat cs =
        brenx_call(handle, v70 ? BRENX_PROC_CLNT_LIST_LOOKUP_V70 : BRENX_PROC_CLNT_LIST_LOOKUP,
                   &req.hdr, ks_xdrproc(xdr_brenx_clnt_list_lookup_req_t), &req, xreply, &reply);
    if (cs != RPC_SUCCESS) {
        brenx_call_free(handle, xreply, &reply);
        // RPC_PROCUNAVAIL means the server was reached but does not offer this procedure, so it is
        // told apart from a server that did not answer.
        return cs == RPC_PROCUNAVAIL ? TBS_ST_INCOMPATIBLE : TBS_ST_TIMEOUT;
    }
    if (reply.hdr.status != TBS_STATUS_OK) {
        brenx_call_free(handle, xreply, &reply);
        return reply.hdr.status;
    }
    *entry = reply.entry;
    return TBS_STATUS_OK;
}

void brenx_clnt_list_lookup_free(brenx_handle*, clnt_entry_t* entry) {
    if (entry == nullptr) return;
    brenx_lock_guard lock;
    // Frees what the entry points to; the entry itself stays the caller's.
    xdr_free(ks_xdrproc(xdr_clnt_entry_t), reinterpret_cast<char*>(entry));
}

void clnt_list_write_header(std::FILE* f) {
    std::fprintf(f, "%s=%s;\n", "-dbversion", "1.0");
}

// Writes one line per client, a run of "key=value;" pairs in fixed order. Fields that are null are
// left out, so a reader must go by key and not by position.
void clnt_list_write_entry(std::FILE* f, const clnt_entry_t* e) {
    char addr[256];
    if (!numeric_address(e->addr, addr, sizeof addr)) {
        imsg_print_shared(IMSG_ERROR, CLNT_LIST_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_OPERATION_FAILED, "sysutl_host_numeric",
                          "Unable to resolve numeric hostname and port");
        // An entry without a usable address still gets its line, with this text in place of the
        // address.
        std::snprintf(addr, sizeof addr, "%s", UNRESOLVABLE);
    }
    write_pair(f, "-address", addr);
    const clnt_hostinfo_t& i = e->info;
    write_pair(f, "-hostname", i.host);
    write_pair(f, "-product", i.product);
    write_pair(f, "-version", i.version);
    write_pair(f, "-osname", i.os_name);
    write_pair(f, "-osversion", i.os_version);
    write_pair(f, "-machine", i.machine);
    write_pair(f, "-registry_host", i.rgy_host);
    write_pair(f, "-region", i.rgy_region);
    // Zero stands for no registry time, and the key is then left out.
    if (e->rgy_time != 0) write_pair(f, "-registry", date_fmt_token_date_time(e->rgy_time));
    // Options come last and without a key, just as they are stored.
    if (i.options != nullptr) std::fputs(i.options, f);
    std::fputc('\n', f);
}

// Replaces the file with a header and one line per entry. The first failure decides the status,
// and a file that failed partway is left in place.
tbs_status_t clnt_list_write_file(const char* path, int count, const clnt_entry_t* entries) {
    if (path == nullptr || entries == nullptr || count <= 0) return TBS_ST_EINVAL;
    if (traced(3))
        imsg_print(IMSG_TRACE, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_ENTERING,
                   "clnt_list_write_file");
    std::FILE* f = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    PFM_TRY {
        f = std::fopen(path, "w");
        if (f == nullptr) {
            // Saved at once, since printing the message may change errno before it is turned into
            // a status.
            const int err = errno;
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, path,
                       imsg_strerror(err));
            st = tbs_errno2status(err);
        } else {
            clnt_list_write_header(f);
            for (int i = 0; i < count; ++i) clnt_list_write_entry(f, &entries[i]);
            if (sysutl_fsync_fptr(f) == -1) {
                const int err = errno;
                imsg_print(IMSG_ERROR, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_FSYNC, path,
                           imsg_strerror(err));
                st = tbs_errno2status(err);
            }
            const int rc = std::fclose(f);
            // The stream is gone after fclose even if that failed, so the catch part must not see
            // it again.
            f = nullptr;
            // A close error is reported only if the sync went well; otherwise the earlier error
            // stands.
            if (rc != 0 && st == TBS_STATUS_OK) {
                const int err = errno;
                imsg_print(IMSG_ERROR, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_CLOSE, path,
                           imsg_strerror(err));
                st = tbs_errno2status(err);
            }
        }
    }
    PFM_CATCH(status) {
        if (f != nullptr) std::fclose(f);
        pfm_raise(status);
    }
    PFM_END;
    if (st == TBS_STATUS_OK && traced(4))
        imsg_print(IMSG_TRACE, &_clnt_list_brenx_msg_table, CLNT_LIST_MSG_WROTE, count, path);
    return st;
}

// Forgets registrations and the existence answer, so that the next calls go out to brokers again.
void brenx_hostinfo_reset_for_test() {
    brenx_lock_guard lock;
    for (char*& k : registered) {
        stg_free(k);
        k = nullptr;
    }
    have_last_checked = false;
    last_checked.clear();
}
