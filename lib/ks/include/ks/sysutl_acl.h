// File ACLs through one interface in the POSIX-draft form.
//
// Every call returns 0 or an errno value; a null ACL, entry handle or
// permission-set handle is answered with 0 and no effect.  An ACL keeps its
// mask entry first.  A file's ACL is one of two kinds chosen by its file
// system: POSIX-draft entries, or NFSv4-style allow/deny entries, which are
// converted on the way in and out.  Default entries of directories carry
// the tag plus SYSUTL_ACL_DEFAULT and are carried along untouched.
//
// On this host the POSIX kind is the file system's own ACL (through libacl);
// no file system offers the NFSv4 kind through a general interface, so it
// answers ENOTSUP.  Tests supply both kinds through the
// backend seam of ks/testing.h.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ks/credutl_sid.h"

// Tags.
inline constexpr int SYSUTL_ACL_USER_OBJ = 1;
inline constexpr int SYSUTL_ACL_USER = 2;
inline constexpr int SYSUTL_ACL_GROUP_OBJ = 4;
inline constexpr int SYSUTL_ACL_GROUP = 8;
inline constexpr int SYSUTL_ACL_MASK = 16;
inline constexpr int SYSUTL_ACL_OTHER = 32;
inline constexpr int SYSUTL_ACL_DEFAULT = 0x1000;

// Permission bits.
inline constexpr int SYSUTL_ACL_READ = 4;
inline constexpr int SYSUTL_ACL_WRITE = 2;
inline constexpr int SYSUTL_ACL_EXECUTE = 1;

// Access-type argument of the set calls for the NFSv4 kind.
inline constexpr int SYSUTL_ACL_TYPE_ACCESS = 0x8000;

// An ACL, an entry handle or a permission-set handle.
struct sysutl_acl_obj;
using sysutl_acl_t = sysutl_acl_obj*;
using sysutl_acl_entry_t = sysutl_acl_obj*;
using sysutl_acl_permset_t = sysutl_acl_obj*;

int sysutl_acl_init(int count, sysutl_acl_t* acl);
// Frees an ACL (with its entries) or a handle, and nulls the place.
int sysutl_acl_free(sysutl_acl_obj** obj);
// Frees a text made by sysutl_acl_to_text, and nulls the place.
int sysutl_acl_free(char** text);

int sysutl_acl_create_entry(sysutl_acl_t* acl, sysutl_acl_entry_t* entry);
int sysutl_acl_delete_entry(sysutl_acl_t acl, sysutl_acl_entry_t entry);
// which: 0 the first entry, 1 the next; a null handle at the end.
int sysutl_acl_get_entry(sysutl_acl_t acl, int which, sysutl_acl_entry_t* entry);
int sysutl_acl_get_tag_type(sysutl_acl_entry_t entry, int* tag);
int sysutl_acl_set_tag_type(sysutl_acl_entry_t entry, int tag);
int sysutl_acl_get_qualifier(sysutl_acl_entry_t entry, credutl_sid_t* sid);
int sysutl_acl_set_qualifier(sysutl_acl_entry_t entry, const credutl_sid_t* sid);
int sysutl_acl_get_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t* permset);
int sysutl_acl_set_permset(sysutl_acl_entry_t entry, sysutl_acl_permset_t permset);
int sysutl_acl_add_perm(sysutl_acl_permset_t permset, int bits);
int sysutl_acl_delete_perm(sysutl_acl_permset_t permset, int bits);
int sysutl_acl_clear_perms(sysutl_acl_permset_t permset);
int sysutl_acl_check_perm(sysutl_acl_permset_t permset, int perm, int* answer);
int sysutl_acl_calc_mask(sysutl_acl_t* acl);
int sysutl_acl_valid(sysutl_acl_t acl, int* answer);
int sysutl_acl_modify_perms(sysutl_acl_t* acl, mode_t remove, mode_t add);
int sysutl_acl_from_text(const char* text, sysutl_acl_t* acl);
int sysutl_acl_to_text(sysutl_acl_t acl, ssize_t* len, char** text);
int sysutl_acl_size();
int sysutl_acl_get_fd(int fd, sysutl_acl_t* acl);
int sysutl_acl_get_file(const char* path, int type, sysutl_acl_t* acl);
int sysutl_acl_set_fd(int fd, sysutl_acl_t acl);
int sysutl_acl_set_file(const char* path, int type, sysutl_acl_t acl);
int sysutl_acl_sort(sysutl_acl_t acl, sysutl_acl_t* sorted);
int sysutl_acl_eq(sysutl_acl_t a, sysutl_acl_t b, int* answer);
int sysutl_acl_permset_eq(sysutl_acl_permset_t a, sysutl_acl_permset_t b, int* answer);
