// Shared between the segment code (quorl.cpp) and the lock tables
// (lm_tables.cpp): the login handle, typed access to the mapped tables and
// the table operations the segment code calls (logout of dead users).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "engine/dbstatus.h"
#include "lm.h"
#include "lm_layout.h"
#include "lm_shm.h"

struct lm_handle {
    char path[1025];
    int fd;
    unsigned char* base;
    std::int64_t mapped;   // bytes mapped
    std::int32_t version;  // version stamp of this login
    int U, Q, F;           // table sizes in use
    lm_layout::geometry g;
    int taf_fd;
    std::int32_t taf_time;
    int login_mode;
    bool tables_put_back;  // the last shm_lock put a dead holder's tables back
};

namespace lm_detail {

using namespace lm_layout;

// Reports a lock-manager failure through the engine's error line.
void report(int code, int msgno, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a message of its own kind: 0 error, 1 warning, 2 information.
void note(int msgno, int type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

int own_pid();
std::int32_t now();

// Typed view of the mapped segment.
struct seg {
    lm_handle* h;

    header& hd() const { return *reinterpret_cast<header*>(h->base); }
    user_slot& u(int i) const { return reinterpret_cast<user_slot*>(h->base + h->g.users)[i]; }
    db_slot& db(int i) const { return reinterpret_cast<db_slot*>(h->base + h->g.dbs)[i]; }
    file_slot& f(int i) const { return reinterpret_cast<file_slot*>(h->base + h->g.files)[i]; }
    queue_entry& q(int i) const { return reinterpret_cast<queue_entry*>(h->base + h->g.queue)[i]; }
    unsigned char* bm(std::int32_t off) const { return h->base + h->g.bitmaps + off; }

    bool bit(std::int32_t off, int n) const { return (bm(off)[n / 8] >> (7 - n % 8)) & 1; }
    void set(std::int32_t off, int n) const {
        bm(off)[n / 8] |= static_cast<unsigned char>(1u << (7 - n % 8));
    }
    void clr(std::int32_t off, int n) const {
        bm(off)[n / 8] &= static_cast<unsigned char>(~(1u << (7 - n % 8)));
    }
    void zero(std::int32_t off, std::int64_t bytes) const {
        std::memset(bm(off), 0, static_cast<std::size_t>(bytes));
    }
    bool none(std::int32_t off, std::int64_t bytes) const {
        const unsigned char* p = bm(off);
        std::int64_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            if (w) return false;
        }
        for (; i < bytes; ++i)
            if (p[i]) return false;
        return true;
    }
    int users_in_use() const { return hd().users_in_use; }
    int files_in_use() const { return hd().files_in_use; }
};

// Table operations used by the segment code (mutex held).
void logout_user(seg s, int user);
// Grants what can be granted and runs wake-ups until nobody is signalled.
int grant_and_wake(seg s);

}  // namespace lm_detail
