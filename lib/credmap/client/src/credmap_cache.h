// The credential-mapping client's process-wide caches.
//
//   table                key                                      data
//   cmaphost_ht_h        host key (66 bytes)                      flags byte, 3 zero bytes, time (32-bit)
//   cmapsidltor_ht_h     host key, local sid (100 bytes)          remote sid (34 bytes)
//   cmapsidrtol_ht_h     host key, remote sid (100 bytes)         local sid (34 bytes)
//   cmaplsidtorid_ht_h   host key, local sid (100 bytes)          remote id (32-bit), is-group byte, 3 zero bytes
//   cmapridtolsid_ht_h   host key, 2 zero bytes, remote id,       local sid (34 bytes)
//                        is-group byte, 3 zero bytes (76 bytes)
//
// A host key is the host name in lower case, zero-padded to 66 bytes; its
// hash is h = h + ((h << 7) ^ c) over its bytes (signed) up to the first
// zero, and two host keys are equal when they collate equal.  Sid keys add
// the sid's hash and compare by the sid key rule; id keys add the id and
// compare id and is-group byte.  Only keys of sid type 2 or more are
// entered; entering a key again replaces its data.  Nothing is looked up or
// entered before the set-up made the tables.  Every access holds
// credmap_mutex; data is copied in and out under it.
#pragma once

#include <cstdint>

#include "credmap/credmap_map.h"
#include "ks/credutl_sid.h"

namespace credmap_impl {

struct host_key {
    char bytes[CREDMAP_HOST_KEY_SIZE];
};
// False (no key) for a null name or one longer than 65 bytes.
bool make_host_key(const char* host, host_key* key);

struct host_value {
    std::uint8_t flags;
    std::int32_t time;
};
struct id_value {
    std::int32_t id;
    std::uint8_t is_group;
};

enum table_id { SID_LTOR, SID_RTOL };

bool host_lookup(const host_key& key, host_value* value);
void host_enter(const host_key& key, std::uint8_t flags);
bool sid_lookup(table_id t, const host_key& key, const credutl_sid_t& sid, credutl_sid_t* value);
void sid_enter(table_id t, const host_key& key, const credutl_sid_t& sid,
               const credutl_sid_t& value);
bool id_lookup(const host_key& key, const credutl_sid_t& sid, id_value* value);
void id_enter(const host_key& key, const credutl_sid_t& sid, id_value value);

// The mappings behind the public entries, without the set-up; known is the
// domain test's, and set once the host is entered.
tbs_status_t local_to_remote_sid(const credutl_sid_credentials_t* local, const char* host,
                                 credutl_sid_credentials_t* remote, int* known, bool prime);
tbs_status_t local_to_remote_whole(const credutl_whole_credentials_t* local, const char* host,
                                   credutl_whole_credentials_t* remote, int* known, bool prime);
tbs_status_t local_sid_to_remote_posix(const credutl_sid_credentials_t* local, const char* host,
                                       credutl_credentials_t* remote, int* known, bool prime);
tbs_status_t remote_to_local_sid(const credutl_sid_credentials_t* remote, const char* host,
                                 credutl_sid_credentials_t* local, int* known);

}  // namespace credmap_impl
