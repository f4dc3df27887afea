// Host names, address lookups, text forms of addresses and the NFS flush.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/envutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/srvident.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_msgs.h"
#include "ks/testing.h"
#include "base/ks_hold.h"

namespace {

// Looks up host names and addresses through the system resolver, turns socket addresses into text,
// and names the local host, domain and platform. Forward lookups pass through resolve, which
// applies the address family chosen in the environment; text conversions accept IPv4 and IPv6
// only. The local host name is found once and cached, while a domain override for tests is guarded
// by the same lock, sysutl_crit. The flush at the end finds the nearest existing directory of a
// path, then creates, locks and removes a file there whose name includes the host name and process
// id.
constexpr std::size_t hostname_buf = 1024;
constexpr std::size_t ip_version_buf = 256;
constexpr std::size_t text_buf = 256;
constexpr std::size_t path_max = 1024;

constexpr const char* unresolvable_canonical = "<unresolvable canonical name>";
constexpr const char* unresolvable_numeric = "<unresolvable numeric address>";
constexpr const char* unresolvable_address = "<unresolvable address>";
constexpr const char* no_domain = "(none)";

// Null until the first sysutl_myhostname call. Once set it is not replaced, so callers may keep
// the pointer.
std::atomic<const char*> my_hostname{nullptr};

// The domain tests pretend the host has (under sysutl_crit).
bool test_domain_set = false;
char test_domain[SYSUTL_DOMAIN_SIZE + 1];

// The address family the IP-version switch allows.
int ip_family() {
    // The variable is read again on each lookup, so a change affects the next one.
    char buf[ip_version_buf];
    if (getenv_safe("TOVIN_IP_VERSION", buf, sizeof buf, nullptr) == nullptr) return AF_UNSPEC;
    // Only the leading number counts: "6" and "6x" both choose IPv6, while text without a number
    // gives 0 and leaves the family open.
    const long v = std::strtol(buf, nullptr, 10);
    if (v == 4) return AF_INET;
    if (v == 6) return AF_INET6;
    return AF_UNSPEC;
}

bool known_family(const struct sockaddr* addr) {
    return addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
}

// The caller must have checked the family, since anything but AF_INET is given the IPv6 size.
socklen_t family_size(const struct sockaddr* addr) {
    return addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

bool has_address(const struct addrinfo* ai) {
    return ai != nullptr && ai->ai_addr != nullptr;
}

// One resolver call; 0 with a list whose first entry has an address.
int resolve(const char* host, const char* service, int socktype, int flags,
            struct addrinfo** result) {
    struct addrinfo hints {};
    hints.ai_family = ip_family();
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    struct addrinfo* res = nullptr;
    // On failure the resolver's own code is returned and the caller's result pointer is not
    // written. On success the caller owns the list and must release it with freeaddrinfo.
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) return rc;
    if (!has_address(res)) {
        if (res != nullptr) freeaddrinfo(res);
        // An empty list becomes an error, so callers may read the first entry without a check.
        return EAI_FAIL;
    }
    *result = res;
    return 0;
}

int name_info(const struct sockaddr* addr, std::size_t host_size, char* host, std::size_t serv_size,
              char* serv, int flags) {
    // An unsupported family returns before host is written; only a failed getnameinfo call leaves
    // the placeholder text there.
    if (!known_family(addr)) return 1;
    int rc = getnameinfo(addr, family_size(addr), host, static_cast<socklen_t>(host_size), serv,
                         static_cast<socklen_t>(serv_size), flags);
    if (rc != 0) {
        if (host_size > 0) strutl_cpy_buf(host, unresolvable_numeric, host_size);
        return 1;
    }
    return 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The path without its last component ("/" stays "/").
std::string parent_of(const std::string& path) {
    // Works on a copy with trailing slashes dropped: "/a/b/" gives "/a", "/a" gives "/", and "a"
    // gives ".".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    // Without this case the substring would be empty instead of the root.
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace

// ---- Host names ------------------------------------------------------------

const char* sysutl_myhostname() {
    // The fast path takes no lock; its acquire load pairs with the release store below, so the
    // characters of the name are visible along with the pointer.
    if (const char* h = my_hostname.load(std::memory_order_acquire)) return h;
    ks_detail::hold h(&sysutl_crit);
    // Another thread may have stored the name while this one waited for the lock.
    if (const char* known = my_hostname.load(std::memory_order_relaxed)) return known;
    char buf[hostname_buf];
    const char* name = SYSUTL_UNKNOWN_HOST;
    if (gethostname(buf, sizeof buf) == 0) {
        // A truncated name need not be terminated by gethostname.
        buf[sizeof buf - 1] = '\0';
        if (buf[0] != '\0') {
            // The copy is never freed, because its address is handed out to callers. If the name
            // or the copy can't be had, the unknown-host text is cached in its place.
            if (char* copy = stg_strdup(buf)) name = copy;
        }
    }
    my_hostname.store(name, std::memory_order_release);
    return name;
}

// The buffer must hold SYSUTL_CANONICAL_SIZE bytes; it receives a placeholder when the lookup
// fails.
int sysutl_host_canonical(const char* host, char* buf) {
    PFM_ASSERT(host != nullptr);
    struct addrinfo* res = nullptr;
    if (resolve(host, nullptr, SOCK_STREAM, AI_CANONNAME, &res) == 0) {
        // The resolver puts the canonical name in the first entry; when there is none, the name
        // asked for is used.
        const char* canon = res->ai_canonname != nullptr ? res->ai_canonname : host;
        strutl_cpy_buf(buf, canon, SYSUTL_CANONICAL_SIZE);
        freeaddrinfo(res);
        return 0;
    }
    strutl_cpy_buf(buf, unresolvable_canonical, SYSUTL_CANONICAL_SIZE);
    return 1;
}

void sysutl_set_host_domain_for_test(const char* domain) {
    ks_detail::hold h(&sysutl_crit);
    // Null switches the override off. An empty string keeps it on and makes
    // sysutl_get_host_domain_name fail, as on a host without a domain.
    test_domain_set = domain != nullptr;
    strutl_cpy_buf(test_domain, domain != nullptr ? domain : "", sizeof test_domain);
}

int sysutl_get_host_domain_name(char* buf, std::size_t size) {
    char domain[SYSUTL_DOMAIN_SIZE + 1];
    // Cleared first so that each later failure leaves an empty string.
    if (size > 0) buf[0] = '\0';
    bool from_test = false;
    {
        // The override is copied under the lock, and the system call below runs after the lock is
        // released.
        ks_detail::hold h(&sysutl_crit);
        if (test_domain_set) {
            strutl_cpy_buf(domain, test_domain, sizeof domain);
            from_test = true;
        }
    }
    if (!from_test && getdomainname(domain, sizeof domain) != 0) return 1;
    domain[sizeof domain - 1] = '\0';
    // Linux answers "(none)" when no domain is set.
    if (domain[0] == '\0' || std::strcmp(domain, no_domain) == 0) return 1;
    // A name that doesn't fit is refused, not cut: 7 characters need a size of at least 8, and a
    // size of 0 always fails.
    if (std::strlen(domain) >= size) return 1;
    strutl_cpy_buf(buf, domain, size);
    return 0;
}

char* sysutl_platform_description(char* buf) {
    struct utsname u;
    if (uname(&u) < 0) {
        strutl_cpy_buf(buf, "sun", SYSUTL_PLATFORM_DESC_SIZE);
        return buf;
    }
    // Gives the system name, the release and, in parentheses, the machine type, cut to the buffer
    // size.
    std::snprintf(buf, SYSUTL_PLATFORM_DESC_SIZE, "%s %s (%s)", u.sysname, u.release, u.machine);
    return buf;
}

// ---- Address lookups -------------------------------------------------------

int sysutl_host_addr_subr(const char* host, const char* service, int socktype, int numeric_only,
                          struct addrinfo** result) {
    *result = nullptr;
    // The host is tried as a literal address first, which needs no name service. Only when that
    // fails, and numeric_only is 0, does the second call look it up as a name.
    int rc = resolve(host, service, socktype, AI_NUMERICHOST | AI_ADDRCONFIG, result);
    if (rc == 0 || numeric_only != 0) return rc;
    return resolve(host, service, socktype, AI_ADDRCONFIG, result);
}

int sysutl_host_addr(const char* host, const char* service, int socktype,
                     struct addrinfo** result) {
    return sysutl_host_addr_subr(host, service, socktype, 0, result);
}

int sysutl_host_addr_numeric(const char* host, struct addrinfo** result) {
    return sysutl_host_addr_subr(host, nullptr, 0, 1, result);
}

// ---- Text forms ------------------------------------------------------------

int sysutl_host_name(const struct sockaddr* addr, std::size_t host_size, char* host,
                     std::size_t serv_size, char* serv) {
    // Without flags getnameinfo may query a name service, and it falls back to the numeric form
    // when no name is found.
    return name_info(addr, host_size, host, serv_size, serv, 0);
}

int sysutl_host_numeric(const struct sockaddr* addr, std::size_t host_size, char* host,
                        std::size_t serv_size, char* serv) {
    return name_info(addr, host_size, host, serv_size, serv, NI_NUMERICHOST | NI_NUMERICSERV);
}

char* sysutl_sockaddr_to_str(const struct sockaddr* addr, std::size_t size, char* buf) {
    if (size == 0) return buf;
    char host[text_buf];
    char serv[text_buf];
    if (!known_family(addr) || getnameinfo(addr, family_size(addr), host, sizeof host, serv,
                                           sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        strutl_cpy_buf(buf, unresolvable_address, size);
        return buf;
    }
    // IPv4 hosts get the brackets too, so the port is always what follows "]:".
    std::snprintf(buf, size, "[%s]:%s", host, serv);
    return buf;
}

char* sysutl_netbuf_to_str(const struct netbuf* nb, std::size_t size, char* buf) {
    // The buffer may come off the wire: it must hold a whole record of its
    // family before it is read as one.
    struct sockaddr_storage ss {};
    bool ok = nb != nullptr && nb->buf != nullptr && nb->len >= sizeof(sa_family_t);
    if (ok) {
        // Copying also gives the bytes the alignment a socket address needs. On Linux an IPv6
        // record takes 28 bytes and an IPv4 one 16, so a 20-byte buffer passes the next check only
        // if it is marked IPv4.
        std::memcpy(&ss, nb->buf, std::min<std::size_t>(nb->len, sizeof ss));
        const auto* sa = reinterpret_cast<const struct sockaddr*>(&ss);
        ok = known_family(sa) && nb->len >= family_size(sa);
    }
    if (!ok) {
        if (size > 0) strutl_cpy_buf(buf, unresolvable_address, size);
        return buf;
    }
    return sysutl_sockaddr_to_str(reinterpret_cast<const struct sockaddr*>(&ss), size, buf);
}

// ---- NFS directory flushing ------------------------------------------------

void sysutl_nfs_lock(const char* dir) {
    char path[path_max];
    int n = std::snprintf(path, sizeof path, "%s/.nfs_lock_file.%s.%d", dir, sysutl_myhostname(),
                          static_cast<int>(getpid()));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
    // O_EXCL makes a second thread using the same name fail and leave, so it never removes a file
    // it did not create. Failures are silent throughout.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // F_TLOCK doesn't wait, so a lock held elsewhere cannot stall the caller.
    if (lockf(fd, F_TLOCK, 0) == 0) lockf(fd, F_ULOCK, 0);
    close(fd);
    // Removed after the close, because an NFS client renames a file that is unlinked while still
    // open instead of deleting it at once.
    unlink(path);
}

void sysutl_nfs_flush(const char* path) {
    std::string p;
    // A relative path is joined to the current directory; a null path means that directory itself.
    if (path == nullptr || path[0] != '/') {
        char cwd[path_max];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_DIR, ".",
                       imsg_strerror(errno));
            return;
        }
        p = cwd;
        if (path != nullptr) {
            if (p.back() != '/') p += '/';
            p += path;
        }
    } else {
        p = path;
    }
    // From here the path is absolute, so the climb below ends at "/" at the latest: if only "/a"
    // exists, "/a/b/c" becomes "/a".
    if (p.size() >= path_max) return;
    while (!exists(p) && p != "/" && p != ".") p = parent_of(p);
    // A path that exists but isn't a directory stops the climb and gets no lock file.
    if (is_directory(p)) sysutl_nfs_lock(p.c_str());
}
