// Helpers shared by the ACL and role-map modules.
#pragma once

#include <cstdint>
#include <cstring>

#include "ks/zephthread.h"
#include "tbs/acl.h"

namespace tbs_acl_detail {

// "Operation "tbs_acl" failed: <text of 1062>." and 1062.
tbs_status_t report_no_memory();
// Releases an identity text unless it is the shared empty text; sets it null.
void release(char*& s);
// An owned copy; absent stays absent.  False when out of memory.
bool dup(const char* src, char** dst);
// Serialises the listings and printers of ACLs.
extern zephthread_mutex fmt_interlock;

// A compiled list with count 0 and room for capacity entries.
tbs_acl_cooked_info_t* new_cooked(std::uint32_t capacity);

// Grows a heap array of elsize-byte elements so that index fits; the new
// slot is zeroed.  False when out of memory (the array is unchanged).
template <typename T>
bool append_slot(T*& arr, std::uint32_t index);

// Removes the element at index: the last element fills the hole, so the
// order of the others is not kept.
template <typename T>
void remove_at(T* arr, std::uint32_t& count, std::uint32_t index) {
    if (index + 1 < count) arr[index] = arr[count - 1];
    std::memset(&arr[count - 1], 0, sizeof(T));
    --count;
}

}  // namespace tbs_acl_detail

#include <cstring>

#include "ks/stg.h"

template <typename T>
bool tbs_acl_detail::append_slot(T*& arr, std::uint32_t index) {
    void* grown = stg_array_ensure(arr, index);
    if (grown == nullptr) return false;
    arr = static_cast<T*>(grown);
    std::memset(&arr[index], 0, sizeof(T));
    return true;
}
