// Host path mapping: which host stores a file and under which path ("where"),
// and how a host:path is reached from here ("unwhere").
//
// A host:path text is a host name, ":" and the path on that host.  Its host
// part is the text before the first ":" (the whole text without one); its
// path part starts at that ":" (the whole text without one), so path parts
// compare colon included.
//
// The mapping reads the mount table (a remote entry has a host:path
// resource; a loopback entry is of type "lofs" or "namefs", or has "bind"
// in its options), the automounter directories "/net", "/hosts" and "/nfs"
// (as prefix/host/path), the optional hint prefixes of TOVIN_GPATH_HINTS
// (directories separated by ":"; set to an empty value it switches the
// global mapping of fileutl_path_locate off) and the user's home directory.
// This host's other names come from the host configuration file
// "alternate_hostnames", one per line.
//
// Results are 0 for success and -1 (errno set; ENAMETOOLONG when a result
// does not fit) for failure unless said otherwise.  Messages are errors of
// the "ks" table: "Unable to open mount table: ..." when the mount table
// cannot be read, "Operation gethostname: ..." when this host's name cannot
// be had.
#pragma once

#include <cstddef>
#include <cstdio>

// ---- Where -----------------------------------------------------------------

// The host:path of a path.
int fileutl_where(const char* path, char* out, std::size_t size);
// The name of the host that stores the path.
int fileutl_path_host(const char* path, char* out, std::size_t size);
// Either of the two (host_only set: the host name alone).
int fileutl_where_int(const char* path, char* out, std::size_t size, int host_only);
// 0 with *result 1 when the path is stored on host (null: this host), 0 when
// not; -1 when the path cannot be mapped.
int fileutl_path_host_cmp(const char* path, const char* host, int* result);

// ---- Unwhere ---------------------------------------------------------------

// A local path that reaches host:path: through the mount table, else by the
// heuristics (the path itself, the automounter directories, the home
// directory).
int fileutl_unwhere(const char* host_path, char* out, std::size_t size);
// A path that other hosts can use too, where one is found (hint prefixes and
// automounter directories before the mount table for this host's files).
int fileutl_global_unwhere(const char* host_path, char* out, std::size_t size);
// The host, the path on that host and the global path of a path; 0, 1 when
// the mapping has no host part, -1 (all three outputs emptied on failure).
int fileutl_path_locate(const char* path, char* host, std::size_t host_size, char* host_path,
                        std::size_t host_path_size, char* global_path,
                        std::size_t global_path_size);
// The host (empty for this host) and the storage location (mount point or
// exported directory) of a path; 0, or -1 when the path cannot be made
// absolute.
int fileutl_get_location(const char* path, char* host, std::size_t host_size, char* location,
                         std::size_t location_size);
// The path to use for a file known by its path on host (null: this host);
// this platform has one form for both, so the local path is copied.  0, or
// -1 when it does not fit.
int fileutl_pick_path(const char* host, const char* local_path, char* out, std::size_t size);
// 0 with *local 0 and the path copied (cut to fit): this platform has no
// separate local form.
int fileutl_get_local_path(const char* path, int* local, char* out, std::size_t size);

// ---- Mount points ----------------------------------------------------------

// The mount point that holds the path ("/" when no entry matches).
int fileutl_mount_pname(const char* path, char* out, std::size_t size);
// 1 when a mount table entry has exactly this mount point, else 0.
int fileutl_is_mount_point(const char* path);
// 1 when the path lies on a remote mount whose options hold the option
// "soft" (or "softerr"), else 0.
int fileutl_is_softmnt(const char* path);

// ---- Host names ------------------------------------------------------------

// 1 when the names are equal ignoring case; no lookup.
int fileutl_hostnames_equal(const char* a, const char* b);
// 1 when equal ignoring case or when they share an address.
int fileutl_hosts_equal(const char* a, const char* b);
// 1 when the name denotes this host (its name, an address of it, or a name
// of the alternate names file).
int fileutl_is_localhost(const char* host);
// The alternate names file: open (null when absent), next name without its
// newline (null at the end), close.
std::FILE* fileutl_set_alt_hostname();
char* fileutl_get_alt_hostname(std::FILE* f, char* buf, std::size_t size);
void fileutl_end_alt_hostname(std::FILE* f);

// ---- host:path texts -------------------------------------------------------

// 1 when the host parts are equal (fileutl_hosts_equal).
int where_hostnames_equal(const char* a, const char* b);
// 1 when the path parts are equal and the host parts agree (neither has one,
// only the second has an empty one, or they are equal hosts).
int where_pn_equal(const char* a, const char* b);
// The rest of a's path part after b's, when b's path part is a character
// prefix of a's and the hosts agree; else null.
const char* where_pn_prefix(const char* a, const char* b);
