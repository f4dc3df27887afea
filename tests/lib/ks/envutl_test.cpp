// Locked environment access and environment vectors.
#include "ks/envutl.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The C library's environment pointer, which the whole process shares. The tests compare it
// directly: while a record is in force it must equal that record's vector, and after a restore it
// must hold the same address it had before the override.
extern char** environ;

namespace {

// Turns a null-terminated vector into a list that can be compared in one expectation. A null
// vector and a vector that holds only the terminator both give an empty list.
std::vector<std::string> strings_of(char** vec) {
    std::vector<std::string> out;
    for (int i = 0; vec != nullptr && vec[i] != nullptr; ++i) out.emplace_back(vec[i]);
    return out;
}

// A heap record, freed at the end of the test (leaks would be reported by
// the sanitizer).
struct heap_env {
    evutl_env_t* e = nullptr;
    // EXPECT is used because ASSERT returns from the enclosing function, which a constructor does
    // not allow.
    heap_env() { EXPECT_EQ(evutl_alloc(STG_AREA_HEAP, &e), 0); }
    ~heap_env() {
        // Restoring comes before freeing, so that environ does not point into memory that is gone.
        // With no record in force the call returns 0 and changes nothing, so tests that have
        // already restored can still use this destructor.
        evutl_restore_default_environ();
        evutl_free(e);
    }
};

TEST(EnvVector, SetKeepsFirstPositions) {
    heap_env h;
    EXPECT_EQ(evutl_setenv(h.e, "A=1"), 0);
    EXPECT_EQ(evutl_setenv2(h.e, "B", "2"), 0);
    EXPECT_EQ(evutl_setenv(h.e, "A=3"), 0);
    EXPECT_EQ(strings_of(h.e->vector), (std::vector<std::string>{"A=3", "B=2"}));
    // The count includes the terminating null: two strings make 3. Replacing A reused its slot, so
    // the count did not grow.
    EXPECT_EQ(h.e->count, 3);
    EXPECT_STREQ(evutl_getenv(h.e, "A"), "3");
    EXPECT_STREQ(evutl_getenv(h.e, "B"), "2");
    EXPECT_EQ(evutl_getenv(h.e, "C"), nullptr);

    // The same value changes nothing, not even the string.
    char* before = h.e->vector[1];
    // Both ways of setting the value must leave the stored pointer as it was, which is why
    // addresses are compared and not text.
    EXPECT_EQ(evutl_setenv2(h.e, "B", "2"), 0);
    EXPECT_EQ(evutl_setenv(h.e, "B=2"), 0);
    EXPECT_EQ(h.e->vector[1], before);

    // A string without an equals sign is refused with 1 and adds nothing. "E=" is valid and gives
    // an empty value, which differs from the null returned for the unset C.
    EXPECT_EQ(evutl_setenv(h.e, "NOEQUALS"), 1);
    EXPECT_EQ(h.e->count, 3);
    EXPECT_EQ(evutl_setenv(h.e, "E="), 0);
    EXPECT_STREQ(evutl_getenv(h.e, "E"), "");
}

TEST(EnvVector, UnsetMatchesWholeNames) {
    heap_env h;
    EXPECT_EQ(evutl_unsetenv(h.e, "X"), 0);  // no vector yet
    evutl_setenv(h.e, "PATHS=/a");
    evutl_setenv(h.e, "HOME=/h");
    evutl_setenv(h.e, "Z=z");
    // PATH is only the beginning of PATHS, so nothing matches. Removing an absent name still
    // returns 0, and the count stays at three strings plus the null.
    EXPECT_EQ(evutl_unsetenv(h.e, "PATH"), 0);
    EXPECT_EQ(h.e->count, 4);
    EXPECT_EQ(evutl_unsetenv(h.e, "HOME"), 0);
    EXPECT_EQ(strings_of(h.e->vector), (std::vector<std::string>{"PATHS=/a", "Z=z"}));
    EXPECT_EQ(h.e->count, 3);
    // Z moved down from index 2 to 1 and the terminator followed it to 2.
    EXPECT_EQ(h.e->vector[2], nullptr);
}

TEST(EnvVector, GrowsAtTheCapacity) {
    heap_env h;
    for (int i = 1; i <= 30; ++i)
        evutl_setenv2(h.e, std::string("V").append(std::to_string(i)).c_str(), "x");
    // Thirty strings and the null make a count of 31, one below the capacity.
    EXPECT_EQ(stg_array_capacity(h.e->vector), 32u);
    evutl_setenv2(h.e, "V31", "x");  // count reaches 32
    // The block doubles as soon as the count equals the capacity, not when it would exceed it: 31
    // strings and the null are 32, so the capacity is already 64.
    EXPECT_EQ(h.e->count, 32);
    EXPECT_EQ(stg_array_capacity(h.e->vector), 64u);
    for (int i = 32; i <= 100; ++i)
        evutl_setenv2(h.e, std::string("V").append(std::to_string(i)).c_str(), "y");
    // A hundred strings no longer fit in 64 slots, so the vector has grown again. The first and
    // last entries show that order and content survived.
    std::vector<std::string> all = strings_of(h.e->vector);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all[0], "V1=x");
    EXPECT_EQ(all[99], "V100=y");
}

TEST(EnvVector, FrozenWhileHandedOut) {
    heap_env h;
    evutl_setenv(h.e, "A=1");
    // Handing out the vector freezes the record: the setters and the unset return 1 until an
    // override followed by a restore has ended the loan.
    char** arr = evutl_env2environ(h.e);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(strings_of(arr), (std::vector<std::string>{"A=1"}));
    EXPECT_EQ(evutl_setenv(h.e, "B=2"), 1);
    EXPECT_EQ(evutl_setenv2(h.e, "B", "2"), 1);
    EXPECT_EQ(evutl_unsetenv(h.e, "A"), 1);
    EXPECT_STREQ(evutl_getenv(h.e, "A"), "1");  // reads still work

    EXPECT_EQ(evutl_override_default_environ(h.e), 0);
    EXPECT_EQ(evutl_restore_default_environ(), 0);
    EXPECT_EQ(evutl_setenv(h.e, "B=2"), 0);
    EXPECT_EQ(evutl_unsetenv(h.e, "A"), 0);

    // This record was never written to, so it has no vector until one is asked for.
    heap_env empty;
    char** none = evutl_env2environ(empty.e);
    ASSERT_NE(none, nullptr);  // an empty array, never a null environment
    EXPECT_EQ(none[0], nullptr);
}

TEST(EnvVector, OverrideAndRestore) {
    char** original = environ;
    heap_env one, two;
    evutl_setenv(one.e, "ENVUTL_ONE=1");
    evutl_setenv(two.e, "ENVUTL_TWO=2");
    EXPECT_EQ(evutl_override_default_environ(one.e), 0);
    EXPECT_EQ(environ, one.e->vector);
    EXPECT_STREQ(getenv_safe("ENVUTL_ONE", nullptr, 0, nullptr), nullptr);  // no buffer given
    std::size_t len = 0;
    getenv_safe("ENVUTL_ONE", nullptr, 0, &len);
    // The length counts the terminator, so the value "1" gives 2. It is reported even without a
    // buffer, so a caller can ask for the size first.
    EXPECT_EQ(len, 2u);
    // The second override returns 0 but does not replace or stack on the first, so one restore is
    // enough to get back to the original.
    EXPECT_EQ(evutl_override_default_environ(two.e), 0);  // the first stays in force
    EXPECT_EQ(environ, one.e->vector);
    EXPECT_EQ(evutl_restore_default_environ(), 0);
    EXPECT_EQ(environ, original);
    EXPECT_EQ(evutl_restore_default_environ(), 0);  // nothing in force: nothing happens
    EXPECT_EQ(environ, original);
}

TEST(EnvVector, FreeingTheRecordInForceRestoresTheEnvironment) {
    char** original = environ;
    // A bare pointer instead of heap_env, because the test frees the record itself and the
    // destructor would free it again.
    evutl_env_t* e = nullptr;
    ASSERT_EQ(evutl_alloc(STG_AREA_HEAP, &e), 0);
    evutl_setenv(e, "ENVUTL_GONE=1");
    evutl_override_default_environ(e);
    EXPECT_EQ(evutl_free(e), 0);
    EXPECT_EQ(environ, original);
    EXPECT_EQ(std::getenv("ENVUTL_GONE"), nullptr);
}

TEST(EnvVector, UnsetInProcessEnvironment) {
    // One name begins with the other, so a removal that compared only the beginning would drop
    // both.
    ASSERT_EQ(setenv("ENVUTL_DROP", "1", 1), 0);
    ASSERT_EQ(setenv("ENVUTL_DROPPED", "2", 1), 0);
    EXPECT_EQ(evutl_unsetenv_default_environ("ENVUTL_DROP"), 0);
    EXPECT_EQ(std::getenv("ENVUTL_DROP"), nullptr);
    EXPECT_STREQ(std::getenv("ENVUTL_DROPPED"), "2");
    unsetenv("ENVUTL_DROPPED");

    // Removing a variable while a record's vector is in force keeps the
    // record sound: a later variable is still seen.
    heap_env h;
    evutl_setenv(h.e, "A=1");
    evutl_setenv(h.e, "B=2");
    evutl_setenv(h.e, "C=3");
    evutl_override_default_environ(h.e);
    // The removal works on whatever environ points at, here the record's own vector, so B=2
    // disappears from the record.
    evutl_unsetenv_default_environ("B");
    evutl_restore_default_environ();
    // The count went from 4 to 3 with the removal. Had it stayed at 4, a string placed by it would
    // land behind the null, where strings_of stops before reaching it.
    EXPECT_EQ(h.e->count, 3);
    EXPECT_EQ(evutl_setenv(h.e, "D=4"), 0);
    EXPECT_EQ(strings_of(h.e->vector), (std::vector<std::string>{"A=1", "C=3", "D=4"}));
}

TEST(EnvVector, CopiesInAreaAndOnHeap) {
    char a[] = "X=1", b[] = "Y=2";
    char* envp[] = {a, b, nullptr};
    stg_area area = stg_create_area(1024);
    evutl_env_t* e = nullptr;
    ASSERT_EQ(evutl_copy_environ(area, envp, &e), 0);
    EXPECT_EQ(e->count, 3);
    EXPECT_NE(e->vector[0], a);  // copies
    EXPECT_EQ(strings_of(e->vector), (std::vector<std::string>{"X=1", "Y=2"}));
    EXPECT_EQ(evutl_setenv(e, "X=9"), 0);
    EXPECT_STREQ(evutl_getenv(e, "X"), "9");
    EXPECT_STREQ(a, "X=1");
    // The record lives in the area, so it is released before the area is deleted.
    evutl_free(e);
    stg_delete_area(&area);

    ASSERT_EQ(setenv("ENVUTL_COPIED", "yes", 1), 0);
    evutl_env_t* d = nullptr;
    ASSERT_EQ(evutl_copy_default_environ(STG_AREA_HEAP, &d), 0);
    EXPECT_STREQ(evutl_getenv(d, "ENVUTL_COPIED"), "yes");
    unsetenv("ENVUTL_COPIED");
    EXPECT_STREQ(evutl_getenv(d, "ENVUTL_COPIED"), "yes");  // its own copy
    evutl_free(d);

    evutl_env_t* z = nullptr;
    ASSERT_EQ(evutl_copy_environ(STG_AREA_HEAP, nullptr, &z), 0);
    // A null source is an empty environment: the count of 1 is the terminator alone.
    EXPECT_EQ(z->count, 1);
    evutl_free(z);
}

TEST(EnvSafe, GetenvSafeCopiesBounded) {
    // Static, because the standard putenv keeps the caller's string itself in the environment, so
    // the string must outlive the call.
    static char setting[] = "ENVUTL_SIX=abcdef";
    ASSERT_EQ(putenv_safe(setting), 0);
    char buf[4] = "zzz";
    std::size_t len = 99;
    EXPECT_EQ(getenv_safe("ENVUTL_SIX", buf, sizeof buf, &len), buf);
    EXPECT_STREQ(buf, "abc");
    // Four bytes hold "abc" and a terminator, while the length is that of the whole value: six
    // letters and the terminator. A length above the buffer size therefore tells the caller that
    // the value was cut.
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(getenv_safe("ENVUTL_NOT_SET_AT_ALL", buf, sizeof buf, &len), nullptr);
    EXPECT_EQ(len, 0u);
    // A lock that its owner could not take twice would hang here. Each lock is paired with its own
    // unlock.
    evutl_lock_environ();
    evutl_lock_environ();  // the owner may take it again
    evutl_unlock_environ();
    evutl_unlock_environ();
    unsetenv("ENVUTL_SIX");
}

}  // namespace
