// Locked access to the process environment, and environment vectors.
//
// Every read and change of the process environment made through this layer
// goes through one lock, the mutex record environ_crit: getenv_safe copies a
// value out under it, putenv_safe changes the environment under it, and code
// that walks the environment itself takes it with evutl_lock_environ.
//
// An environment vector is a private, locked list of NAME=value strings that
// a program builds for a child process.  It can be made from the process
// environment, changed, handed out as an environment array (which freezes
// it: changes are then refused), and put in place of the process environment
// for a while.  Variables keep their first position; new ones go at the end.
#pragma once

#include <cstddef>

#include "ks/stg.h"
#include "ks/zephthread.h"

struct evutl_env_t {
    char** vector;   // stg_array of string pointers ending with a null; null while none
    int count;       // slots in use, the terminating null included
    stg_area owner;  // the area of record, strings and vector, or STG_AREA_HEAP
    int frozen;      // set while the vector is out as an environment array
    zephthread_mutex lock;
};

// Guards the process environment (inhibiting kind).
extern zephthread_mutex environ_crit;

// Each returns 0, or 1 when memory runs out (nothing is then made).
int evutl_alloc(stg_area owner, evutl_env_t** out);
int evutl_copy_environ(stg_area owner, char** envp, evutl_env_t** out);
int evutl_copy_default_environ(stg_area owner, evutl_env_t** out);
// Frees what the record owns; 0.  A record in force as the process
// environment is taken out of force first.
int evutl_free(evutl_env_t* env);

// The value inside the matching string, null when the name is not set.
char* evutl_getenv(evutl_env_t* env, const char* name);
// 0, or 1 when the text holds no "=", the record is frozen or memory runs out.
int evutl_setenv(evutl_env_t* env, const char* name_value);
int evutl_setenv2(evutl_env_t* env, const char* name, const char* value);
// 0 (also when absent), 1 when frozen.
int evutl_unsetenv(evutl_env_t* env, const char* name);

// Freezes the record and returns its vector as an environment array (an
// empty one for a record without variables; null when that cannot be made).
char** evutl_env2environ(evutl_env_t* env);
// Makes the record's vector the process environment until
// evutl_restore_default_environ; a second override while one is in force
// does nothing.  0.
int evutl_override_default_environ(evutl_env_t* env);
int evutl_restore_default_environ();
// Removes the variable from the process environment in place; 0.
int evutl_unsetenv_default_environ(const char* name);

// Under environ_crit: when the variable is set, copies at most len - 1 bytes
// of its value into buf (when buf and a non-zero len are given), always
// terminated, stores the value's length plus 1 in *out_len and returns buf;
// when it is not set, stores 0 and returns null.  out_len may be null.
char* getenv_safe(const char* name, char* buf, std::size_t len, std::size_t* out_len);
// putenv under environ_crit; its result.  The string becomes part of the
// environment and must stay alive.
int putenv_safe(char* name_value);
void evutl_lock_environ();
void evutl_unlock_environ();
