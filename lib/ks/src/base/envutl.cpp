// Locked environment access and environment vectors.
#include "ks/envutl.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ks/pfm.h"
#include "ks/strutl.h"
#include "base/ks_hold.h"

// Holds environment vectors as lockable records and guards the process environment with
// environ_crit. A record's vector is a null-terminated array of "NAME=value" strings, and its
// count includes the terminator. Both setters meet in set_entry, which refuses a frozen record;
// handing the vector out or putting it in force as environ freezes it. An override remembers the
// former environ in save_environ, and restoring or freeing the record puts it back. Code that
// needs both locks takes environ_crit before the record's lock, and new code must keep that order.
extern char** environ;

// The owner may take this record again, so a thread between evutl_lock_environ and
// evutl_unlock_environ can still call the functions here.
zephthread_mutex environ_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

using ks_detail::hold;

namespace {

// The process environment put aside by an override, and the record whose
// vector is in force; both null while no override is in force.  Guarded by
// environ_crit.
char** save_environ = nullptr;
evutl_env_t* save_env = nullptr;

constexpr std::uint32_t first_capacity = 32;

// Strings from another area are not freed one by one: a replaced or removed string stays in its
// area.
bool on_heap(const evutl_env_t* e) {
    return e->owner == STG_AREA_HEAP;
}

char* dup_string(stg_area owner, const char* s) {
    return owner == STG_AREA_HEAP ? stg_strdup(s) : stg_area_strdup(owner, s);
}

void free_string(const evutl_env_t* e, char* s) {
    if (on_heap(e)) stg_free(s);
}

// For "PATH" with n 4, "PATH=/bin" matches and "PATHEXT=x" does not, as its entry[4] is 'E'. Equal
// first n characters also mean that entry[n] can be read.
bool matches(const char* entry, const char* name, std::size_t n) {
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Index of the string that matches the name, -1 when none.
int find(const evutl_env_t* e, const char* name, std::size_t n) {
    if (e->vector == nullptr) return -1;
    // The last counted slot is the terminator, which must not reach strncmp.
    for (int i = 0; i < e->count - 1; ++i) {
        if (matches(e->vector[i], name, n)) return i;
    }
    return -1;
}

// Makes an empty vector of the capacity; false when it cannot be allocated
// (the record is then left without one).
bool make_vector(evutl_env_t* e, std::uint32_t capacity) {
    void* v = stg_array_create(e->owner, sizeof(char*), capacity);
    if (v == nullptr) return false;
    e->vector = static_cast<char**>(v);
    e->vector[0] = nullptr;
    e->count = 1;
    return true;
}

// Removes slot i: the later pointers, the terminator included, move down.
void remove_slot(char** vec, int i) {
    // {A, B, C, null} with i 1 becomes {A, C, null, null}. A caller working on a record's vector
    // must lower count itself.
    while (vec[i] != nullptr) {
        vec[i] = vec[i + 1];
        ++i;
    }
}

// Setting, shared by evutl_setenv and evutl_setenv2.  same(old) tells
// whether the matching string already holds the new setting; build() makes
// the new string in the record's owner (null when memory runs out).
template <typename Same, typename Build>
int set_entry(evutl_env_t* e, const char* name, std::size_t n, Same same, Build build) {
    hold lock(&e->lock);
    // The vector is in use outside the record, so a set must not free a string or move the array.
    // The test comes first: even an unchanged setting gives 1 here.
    if (e->frozen) return 1;
    if (e->vector == nullptr && !make_vector(e, first_capacity)) return 1;
    int idx = find(e, name, n);
    if (idx >= 0) {
        // An equal setting keeps the old string, so pointers from evutl_getenv stay good.
        if (same(e->vector[idx])) return 0;
        // Built before the old string is freed: a failure keeps the old setting, and the new value
        // may itself point into the old string.
        char* s = build();
        if (s == nullptr) return 1;
        free_string(e, e->vector[idx]);
        e->vector[idx] = s;
        return 0;
    }
    char* s = build();
    if (s == nullptr) return 1;
    // With three strings count is 4 and becomes 5: the new string goes to index 3, over the old
    // terminator, and the new terminator to index 4.
    int count = e->count + 1;
    if (static_cast<std::uint32_t>(count) >= stg_array_capacity(e->vector)) {
        void* grown = stg_array_ensure(e->vector, static_cast<std::uint32_t>(count));
        if (grown == nullptr) {
            free_string(e, s);
            return 1;
        }
        e->vector = static_cast<char**>(grown);
    }
    e->vector[count - 2] = s;
    e->vector[count - 1] = nullptr;
    e->count = count;
    return 0;
}

void free_contents(evutl_env_t* e) {
    if (!on_heap(e)) return;
    if (e->vector != nullptr) {
        for (int i = 0; i < e->count - 1; ++i) stg_free(e->vector[i]);
        stg_array_free(e->vector);
    }
    e->vector = nullptr;
    e->count = 0;
}

// The caller holds environ_crit. Without an override in force this does nothing; otherwise the
// record can be set again afterwards.
void restore_locked() {
    if (save_env == nullptr) return;
    environ = save_environ;
    {
        hold lock(&save_env->lock);
        save_env->frozen = 0;
    }
    save_env = nullptr;
    save_environ = nullptr;
}

}  // namespace

int evutl_alloc(stg_area owner, evutl_env_t** out) {
    auto* e = static_cast<evutl_env_t*>(stg_alloc(owner, sizeof(evutl_env_t)));
    if (e == nullptr) return 1;
    // Zero means no vector, count 0 and not frozen; the vector is made on first need. The mutex
    // must be set up after this, or it would be wiped.
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->owner = owner;
    zephthread_mutex_init(&e->lock);
    *out = e;
    return 0;
}

int evutl_copy_environ(stg_area owner, char** envp, evutl_env_t** out) {
    evutl_env_t* e = nullptr;
    if (evutl_alloc(owner, &e) != 0) return 1;
    // A null envp counts as an empty environment.
    int n = 0;
    while (envp != nullptr && envp[n] != nullptr) ++n;
    bool ok = true;
    {
        hold lock(&e->lock);
        ok = make_vector(e, static_cast<std::uint32_t>(n) + 1);
        for (int i = 0; ok && i < n; ++i) {
            char* s = dup_string(owner, envp[i]);
            if (s == nullptr) {
                ok = false;
                break;
            }
            e->vector[i] = s;
            // Terminator and count are kept true after each string, so a failure at i 2 leaves
            // count 3 and evutl_free releases exactly the two strings made.
            e->vector[i + 1] = nullptr;
            e->count = i + 2;
        }
    }
    // The record's lock has been released by now, which evutl_free needs because it destroys the
    // mutex.
    if (!ok) {
        evutl_free(e);
        return 1;
    }
    *out = e;
    return 0;
}

int evutl_copy_default_environ(stg_area owner, evutl_env_t** out) {
    // Held over the whole copy, so users of this lock cannot change environ meanwhile. During an
    // override the copy is of the overriding vector.
    hold lock(&environ_crit);
    return evutl_copy_environ(owner, environ, out);
}

int evutl_free(evutl_env_t* e) {
    if (e == nullptr) return 0;
    {
        // Freeing the vector in force would leave the process environment
        // pointing at freed memory: put the default environment back first.
        hold lock(&environ_crit);
        if (save_env == e) restore_locked();
    }
    if (!on_heap(e)) {
        zephthread_mutex_destroy(&e->lock);
        return 0;
    }
    free_contents(e);
    zephthread_mutex_destroy(&e->lock);
    stg_free(e);
    return 0;
}

char* evutl_getenv(evutl_env_t* e, const char* name) {
    hold lock(&e->lock);
    std::size_t n = std::strlen(name);
    int idx = find(e, name, n);
    // Points into the record's own string, past the name and "=": for "HOME=/x" that is offset 5.
    // Changing or unsetting the variable in a heap record frees it.
    return idx >= 0 ? e->vector[idx] + n + 1 : nullptr;
}

int evutl_setenv(evutl_env_t* e, const char* name_value) {
    // The first "=" ends the name, so "A=b=c" sets A to "b=c".
    const char* eq = std::strchr(name_value, '=');
    if (eq == nullptr) return 1;
    return set_entry(
        e, name_value, static_cast<std::size_t>(eq - name_value),
        [name_value](const char* old) { return std::strcmp(old, name_value) == 0; },
        [e, name_value] { return dup_string(e->owner, name_value); });
}

int evutl_setenv2(evutl_env_t* e, const char* name, const char* value) {
    std::size_t n = std::strlen(name);
    // A null value sets "NAME="; it does not remove the variable.
    if (value == nullptr) value = "";
    return set_entry(
        e, name, n, [n, value](const char* old) { return std::strcmp(old + n + 1, value) == 0; },
        [e, name, value] { return strutl_concat_area(e->owner, 3, name, "=", value); });
}

int evutl_unsetenv(evutl_env_t* e, const char* name) {
    hold lock(&e->lock);
    if (e->frozen) return 1;
    if (e->vector == nullptr) return 0;
    int idx = find(e, name, std::strlen(name));
    if (idx < 0) return 0;
    free_string(e, e->vector[idx]);
    remove_slot(e->vector, idx);
    --e->count;
    return 0;
}

char** evutl_env2environ(evutl_env_t* e) {
    hold lock(&e->lock);
    if (e->vector == nullptr && !make_vector(e, first_capacity)) return nullptr;
    e->frozen = 1;
    return e->vector;
}

int evutl_override_default_environ(evutl_env_t* e) {
    hold env_lock(&environ_crit);
    // While an override is in force a further one changes nothing and still gives 0, whichever
    // record is passed.
    if (save_env != nullptr) return 0;
    hold lock(&e->lock);
    // Made before environ is touched, so a failure leaves the process environment as it was.
    if (e->vector == nullptr && !make_vector(e, first_capacity)) return 1;
    save_environ = environ;
    e->frozen = 1;
    save_env = e;
    environ = e->vector;
    return 0;
}

int evutl_restore_default_environ() {
    hold lock(&environ_crit);
    restore_locked();
    return 0;
}

int evutl_unsetenv_default_environ(const char* name) {
    pfm_inhibit();
    {
        hold lock(&environ_crit);
        std::size_t n = std::strlen(name);
        for (int i = 0; environ != nullptr && environ[i] != nullptr; ++i) {
            if (!matches(environ[i], name, n)) continue;
            // environ may differ from the record's vector even during an override, since putenv
            // can install a larger array. The removal ignores frozen, but it works in place and
            // the array does not move.
            if (save_env != nullptr && environ == save_env->vector) {
                // The environment in force is a record's vector: keep its
                // count true, or the record's next variable would land
                // behind a terminator.
                hold rec(&save_env->lock);
                free_string(save_env, environ[i]);
                remove_slot(environ, i);
                --save_env->count;
            } else {
                // Who owns this string is not known here, so just its slot goes.
                remove_slot(environ, i);
            }
            break;
        }
    }
    pfm_enable();
    return 0;
}

char* getenv_safe(const char* name, char* buf, std::size_t len, std::size_t* out_len) {
    hold lock(&environ_crit);
    const char* v = std::getenv(name);
    if (v == nullptr) {
        if (out_len != nullptr) *out_len = 0;
        return nullptr;
    }
    if (buf != nullptr && len > 0) strutl_cpy_buf(buf, v, len);
    // The full size with the NUL, even when buf is shorter, so a caller can detect a cut value.
    // With a null buf the result is null either way, and this tells unset (0) from empty (1).
    if (out_len != nullptr) *out_len = std::strlen(v) + 1;
    return buf;
}

int putenv_safe(char* name_value) {
    hold lock(&environ_crit);
    // putenv keeps the pointer itself, so the string must stay alive and unchanged in size while
    // it is in the environment.
    return putenv(name_value);
}

void evutl_lock_environ() {
    zephthread_mutex_lock(&environ_crit);
}

void evutl_unlock_environ() {
    zephthread_mutex_unlock(&environ_crit);
}
