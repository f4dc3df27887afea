// The client name cache through its seams: a server that counts the
// lookups it is asked, and a clock of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tbs/status.h"
#include "view/view_cache.h"

namespace {

// This is a plain int, so it is only right while one thread does lookups. The test with several
// threads uses another server that does not count.
int asked = 0;
std::int64_t fake_now = 1000;
std::int64_t fake_clock() {
    return fake_now;
}

// "missing" is not found; anything else is found with its length as the
// element oid's first byte and the repository 0x77.
tbs_status_t lookup(view_handle, const view_fhandle_t*, const char* name, std::int32_t, const char*,
                    view_fhandle_t* fh, view_vstat_t* vstat, std::uint32_t* word, std::uint32_t*,
                    bool_t*, tbs_timeval_t*) {
    ++asked;
    *word = 5;
    // The word has been set before this return, so a negative answer carries one too.
    if (std::strcmp(name, "missing") == 0) return TBS_ST_ENOENT;
    // Another caller empties the cache while this one waits on the server.
    if (std::strcmp(name, "flushed meanwhile") == 0)
        view_clnt_cache_all_action(VCC_ACTION_INVALIDATE);
    *fh = view_fhandle_t{};
    fh->uuid.time_low[0] = 0x77;
    // A name of one letter gives 101. Tests that use a found handle as a directory build the same
    // handle by hand from 0x77 and 101.
    fh->words[0] = static_cast<std::uint32_t>(std::strlen(name)) + 100;
    *vstat = view_vstat_t{};
    vstat->oid.time_low[0] = static_cast<std::uint8_t>(std::strlen(name));
    return TBS_STATUS_OK;
}

tbs_status_t lookup_ext(view_handle, const view_fhandle_t*, const char* name, view_fhandle_t* fh,
                        view_vstat_t*, view_name_state_t* flags, std::uint32_t*, tbs_oid_t*,
                        std::uint32_t size, char* buf, tbs_uuid_t*, std::uint32_t*) {
    ++asked;
    if (std::strcmp(name, "locked") == 0) {  // no permission, told by the state
        *flags = 0x100000;
        return TBS_ST_EACCES;
    }
    *fh = view_fhandle_t{};
    fh->uuid.time_low[0] = 0x77;
    *flags = 0x80;
    // The text is written only when it fits in the buffer with its NUL. Its first letter is
    // changed, so the server's text can be told from the name that was asked for.
    if (buf != nullptr && size > std::strlen(name) + 1) {
        std::strcpy(buf, name);
        buf[0] = 'X';
    }
    return TBS_STATUS_OK;
}

// Answers from several threads at once: the found handle tells the name.
tbs_status_t lookup_quietly(view_handle, const view_fhandle_t*, const char* name, std::int32_t,
                            const char*, view_fhandle_t* fh, view_vstat_t* vstat,
                            std::uint32_t* word, std::uint32_t*, bool_t*, tbs_timeval_t*) {
    *word = 5;
    *fh = view_fhandle_t{};
    fh->uuid.time_low[0] = 0x77;
    // The digits after the first letter become the handle's word: "n37" gives 37. A caller can
    // thus tell whether it was given the answer to its own name.
    fh->words[0] = static_cast<std::uint32_t>(std::strtoul(name + 1, nullptr, 10));
    *vstat = view_vstat_t{};
    return TBS_STATUS_OK;
}

class ViewCache : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TOVIN_VCNC_NOCACHE");
        ::unsetenv("TOVIN_VCNC_TIMEOUT");
        ::unsetenv("TOVIN_VCNC_ENTRY_LIMIT");
        // The variables are cleared before the reset and the cache starts switched off. Tests that
        // need other settings set them before they switch it on.
        view_clnt_cache_reset_for_test();
        view_clnt_cache_set_clock_for_test(fake_clock);
        view_clnt_cache_set_server_for_test(lookup, lookup_ext);
        vsh.uuid.time_low[0] = 0x11;
        rec.vsh = &vsh;
        asked = 0;
        fake_now = 1000;
    }
    void TearDown() override {
        view_clnt_cache_reset_for_test();
        view_clnt_cache_set_clock_for_test(nullptr);
        view_clnt_cache_set_server_for_test(nullptr, nullptr);
    }
    // The answers themselves are thrown away; most callers only watch whether asked went up. rec
    // and dir are members, so a test can change those parts of the key between two calls.
    tbs_status_t look(const char* name, std::int32_t kind = 0, const char* pname = nullptr) {
        view_fhandle_t fh{};
        view_vstat_t vs{};
        std::uint32_t word = 0, ulong = 0;
        bool_t flag = 0;
        tbs_timeval_t tv{};
        return view_clnt_cache_name_lookup(&rec, &dir, name, kind, pname, &fh, &vs, &word, &ulong,
                                           &flag, &tv);
    }
    view_shared_handle vsh{};
    view_handle_rec rec{};
    view_fhandle_t dir{};
};

TEST_F(ViewCache, OffUntilSwitchedOnAndForbiddenByTheEnvironment) {
    look("a");
    look("a");
    // While the cache is off, both lookups of the same name go to the server, and neither answer
    // is kept for later.
    EXPECT_EQ(asked, 2);
    ::setenv("TOVIN_VCNC_NOCACHE", "", 1);
    // Switching on reports success even though the variable forbids it. Its presence is enough,
    // since the value is empty, and the next two lookups are asked as before.
    ASSERT_EQ(view_clnt_cache_all_action(VCC_ACTION_ON), TBS_STATUS_OK);
    look("a");
    look("a");
    EXPECT_EQ(asked, 4);
    ::unsetenv("TOVIN_VCNC_NOCACHE");
    ASSERT_EQ(view_clnt_cache_all_action(VCC_ACTION_ON), TBS_STATUS_OK);
    look("a");
    look("a");
    // Now the first lookup asks and the second is answered from the cache, so the count rises from
    // 4 to 5.
    EXPECT_EQ(asked, 5);
}

TEST_F(ViewCache, NegativeAnswersAreCachedWithTheirWord) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    EXPECT_EQ(look("missing"), TBS_ST_ENOENT);
    // The second lookup is made by hand, because look() hides the outputs. It has to return the
    // stored status and word without asking again.
    view_fhandle_t fh{};
    fh.words[4] = 0xabc;  // not written on a negative answer
    view_vstat_t vs{};
    std::uint32_t word = 0;
    EXPECT_EQ(view_clnt_cache_name_lookup(&rec, &dir, "missing", 0, nullptr, &fh, &vs, &word,
                                          nullptr, nullptr, nullptr),
              TBS_ST_ENOENT);
    EXPECT_EQ(word, 5u);
    EXPECT_EQ(fh.words[4], 0xabcu);
    EXPECT_EQ(asked, 1);
    // Another kind or pathname is another key.
    look("missing", 1);
    look("missing", 0, "/p");
    // Each of the two is asked once, so the stored answer for the plain name was not used for
    // them.
    EXPECT_EQ(asked, 3);
}

TEST_F(ViewCache, FullAndExpiredCachesAreEmptiedBeforeTheLookup) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    // With no variable set the limit is 200 entries, so these different names just fill the cache
    // without emptying it.
    for (int i = 0; i < 200; ++i) {
        std::string name = "n";
        name += std::to_string(i);
        look(name.c_str());
    }
    EXPECT_EQ(asked, 200);
    look("n0");  // the 201st lookup finds the cache full: emptied first
    EXPECT_EQ(asked, 201);
    vcc_name_state_t s{};
    view_clnt_cache_state(&s);
    // The emptying was for size, and the one entry left is n0, stored again after it. The clock
    // has not moved, so the new lifetime counts from 1000.
    EXPECT_EQ(s.stats.sz_inits, 1);
    EXPECT_EQ(s.entry_count, 1);
    look("n0");
    EXPECT_EQ(asked, 201);
    // At 1007 the entry still answers. At 1008 its age equals the lifetime of 8, and that already
    // counts as expired.
    fake_now += 7;
    look("n0");
    EXPECT_EQ(asked, 201);
    fake_now += 1;  // 8 seconds after it was emptied
    look("n0");
    EXPECT_EQ(asked, 202);
    view_clnt_cache_state(&s);
    EXPECT_EQ(s.stats.tout_inits, 1);
}

TEST_F(ViewCache, PushPopDownTo1001) {
    // Each push saves the state before it: the first saves off, the second saves on. The first pop
    // therefore brings back on, the second brings back off, and the third finds nothing left to
    // restore.
    EXPECT_EQ(view_clnt_cache_all_action(VCC_ACTION_PUSH_ON), TBS_STATUS_OK);
    EXPECT_EQ(view_clnt_cache_all_action(VCC_ACTION_PUSH_OFF), TBS_STATUS_OK);
    EXPECT_EQ(view_clnt_cache_all_action(VCC_ACTION_POP), TBS_STATUS_OK);
    look("a");
    look("a");
    EXPECT_EQ(asked, 1);  // on again
    EXPECT_EQ(view_clnt_cache_all_action(VCC_ACTION_POP), TBS_STATUS_OK);
    vcc_name_state_t s{};
    view_clnt_cache_state(&s);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(view_clnt_cache_all_action(VCC_ACTION_POP), TBS_ST_ERROR);
    EXPECT_EQ(view_clnt_cache_all_action(VCC_ACTION_POP), TBS_ST_ERROR);
    // The call for names does not take the push actions, and 8 is no action for it either.
    EXPECT_EQ(view_clnt_cache_name_action(VCC_ACTION_PUSH_ON), TBS_ST_EINVAL);
    EXPECT_EQ(view_clnt_cache_name_action(8), TBS_ST_EINVAL);
}

TEST_F(ViewCache, BadEnvironmentValuesWarnAndUseTheDefault) {
    struct row {
        const char* value;
        long timeout;
        const char* warning;
    } rows[] = {
        {"abc", 8, "Error (1072) getting value for EV (TOVIN_VCNC_TIMEOUT) using default (8)"},
        {"-5", 8, "EV TOVIN_VCNC_TIMEOUT (-5) < 0, using default (8)"},
        {"0", 0, nullptr},
        {"30", 30, nullptr},
    };
    for (const row& r : rows) {
        // The variable is read again only after a reset, so each row needs a fresh cache before it
        // is switched on.
        view_clnt_cache_reset_for_test();
        ::setenv("TOVIN_VCNC_TIMEOUT", r.value, 1);
        ::testing::internal::CaptureStderr();
        view_clnt_cache_all_action(VCC_ACTION_ON);
        const std::string err = ::testing::internal::GetCapturedStderr();
        vcc_name_state_t s{};
        view_clnt_cache_state(&s);
        // Text that is no number and a negative number both fall back to 8, each with its own
        // warning. 0 and 30 are taken as they are and must print nothing.
        EXPECT_EQ(s.timeout, r.timeout) << r.value;
        if (r.warning != nullptr)
            EXPECT_NE(err.find(r.warning), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
    // A lifetime of 0 never expires.
    look("a");
    ::setenv("TOVIN_VCNC_TIMEOUT", "0", 1);
    view_clnt_cache_reset_for_test();
    view_clnt_cache_all_action(VCC_ACTION_ON);
    // The count is cleared after the reset, so lookups made under the last row do not enter into
    // it.
    asked = 0;
    look("a");
    fake_now += 100000;
    look("a");
    EXPECT_EQ(asked, 1);
}

TEST_F(ViewCache, InvalidationByNameReachesEveryEntryOfTheName) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    look("x", 0);
    look("x", 1);
    look("x", 0, "/path");
    // The build handle is part of the key as well, so this lookup makes a fourth entry for "x". It
    // is set back to 0 at once so that "y" is stored under the plain session.
    rec.bhandle.words[0] = 9;  // another build session
    look("x", 0);
    rec.bhandle.words[0] = 0;
    look("y", 0);
    EXPECT_EQ(asked, 5);
    tbs_oid_t qib{};
    // 0x77 is the repository that the fake server puts in each handle it finds.
    qib.time_low[0] = 0x77;
    tbs_oid_t other_dir{};
    other_dir.time_low[0] = 0x42;
    // The directory is unknown to the cache: marked even for another oid.
    EXPECT_EQ(view_clnt_cache_name_inval_name(&rec, &qib, &other_dir, "x"), TBS_STATUS_OK);
    asked = 0;
    look("x", 0);
    look("x", 1);
    look("x", 0, "/path");
    rec.bhandle.words[0] = 9;
    look("x", 0);
    rec.bhandle.words[0] = 0;
    look("y", 0);
    // The four entries of "x" are asked again and "y" is not. A scan that marked every entry would
    // give 5, and one that stopped at the first would give 1.
    EXPECT_EQ(asked, 4);
}

TEST_F(ViewCache, InvalidationByNameSkipsAnotherRepositoryAndKnownOtherDirectory) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    look("d");  // enters the found handle {0x77, 101} with element oid 1
    view_fhandle_t found{};
    found.uuid.time_low[0] = 0x77;
    found.words[0] = 101;
    // This handle was itself the answer to a lookup, so the cache can tell its element oid, 1, and
    // compare it with the oid given below.
    dir = found;  // a directory the cache knows
    look("x");
    tbs_oid_t other_qib{};
    other_qib.time_low[0] = 0x78;
    tbs_oid_t qib{};
    qib.time_low[0] = 0x77;
    tbs_oid_t wrong{};
    wrong.time_low[0] = 9;
    tbs_oid_t element{};
    element.time_low[0] = 1;
    // Each of these two calls has one part wrong, first the repository and then the directory, so
    // the entry for "x" must survive both.
    view_clnt_cache_name_inval_name(&rec, &other_qib, &element, "x");
    view_clnt_cache_name_inval_name(&rec, &qib, &wrong, "x");
    asked = 0;
    look("x");
    EXPECT_EQ(asked, 0);
    view_clnt_cache_name_inval_name(&rec, &qib, &element, "x");
    look("x");
    EXPECT_EQ(asked, 1);
}

TEST_F(ViewCache, InvalidationByNameInAKnownDirectoryDoesNotStopAtTheFirstEntry) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    look("d");  // the directory's handle {0x77, 101}, element oid 1, becomes known
    view_fhandle_t known{};
    known.uuid.time_low[0] = 0x77;
    known.words[0] = 101;
    dir = known;
    // These four entries have the same directory and name and differ in kind, pathname or session.
    // One call has to mark them all, so all four are asked again below.
    look("x", 0);
    look("x", 1);
    look("x", 0, "/path");
    rec.bhandle.words[0] = 9;
    look("x", 0);
    rec.bhandle.words[0] = 0;
    tbs_oid_t qib{};
    qib.time_low[0] = 0x77;
    tbs_oid_t element{};
    element.time_low[0] = 1;
    view_clnt_cache_name_inval_name(&rec, &qib, &element, "x");
    asked = 0;
    look("x", 0);
    look("x", 1);
    look("x", 0, "/path");
    rec.bhandle.words[0] = 9;
    look("x", 0);
    EXPECT_EQ(asked, 4);
}

TEST_F(ViewCache, AnAnswerIsNotStoredInTablesMadeAnewWhileTheServerWasAsked) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    look("a");
    // The fake server calls back into the cache during this lookup, which works only if the lookup
    // holds no lock that the call would wait for. The caller still gets its answer.
    EXPECT_EQ(look("flushed meanwhile"), TBS_STATUS_OK);
    vcc_name_state_t st{};
    view_clnt_cache_state(&st);
    // The entry for "a" went when the cache was emptied, and the answer that was on its way must
    // not be added to the new tables.
    EXPECT_EQ(st.entry_count, 0);
    // A scan reads every stored key's name.
    tbs_oid_t qib{};
    qib.time_low[0] = 0x77;
    EXPECT_EQ(view_clnt_cache_name_inval_name(&rec, &qib, nullptr, "a"), TBS_STATUS_OK);
    look("flushed meanwhile");
    // "a" was asked once and the other name twice, because its first answer was not kept.
    EXPECT_EQ(asked, 3);
}

TEST_F(ViewCache, ThreadsShareTheCacheWhileItFillsAndEmpties) {
    // This server touches no shared variable, so the threads test the cache and not the fake.
    view_clnt_cache_set_server_for_test(lookup_quietly, lookup_ext);
    ::setenv("TOVIN_VCNC_ENTRY_LIMIT", "50", 1);
    view_clnt_cache_all_action(VCC_ACTION_ON);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            tbs_oid_t qib{};
            qib.time_low[0] = 0x77;
            for (std::uint32_t n = 0; n < 3000; ++n) {
                // 7 and 120 have no common factor, so each thread goes through all 120 names in
                // every 120 steps, each thread one name ahead of the one before. With a limit of
                // 50 the cache must fill up and be emptied again and again.
                const std::uint32_t id = (n * 7 + static_cast<std::uint32_t>(t)) % 120;
                const std::string name = "n" + std::to_string(id);
                // The handle is new in each round, so one left over from the round before cannot
                // pass for the right answer.
                view_fhandle_t fh{};
                view_vstat_t vs{};
                std::uint32_t word = 0;
                if (view_clnt_cache_name_lookup(&rec, &dir, name.c_str(), 0, nullptr, &fh, &vs,
                                                &word, nullptr, nullptr, nullptr) != 0 ||
                    fh.words[0] != id)
                    ++wrong;
                // Marking one name and marking the whole view run among the lookups at different
                // intervals, 31 and 8 times in each thread, so they meet the cache in changing
                // states.
                if (n % 97 == 0) view_clnt_cache_name_inval_name(&rec, &qib, nullptr, "n3");
                if (n % 389 == 0) view_clnt_cache_name_inval_view(&rec);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    vcc_name_state_t st{};
    view_clnt_cache_state(&st);
    // How often each happens depends on how the threads are scheduled. The checks therefore only
    // ask that some answers came from the cache and that the limit was reached.
    EXPECT_GT(st.stats.hits, 0);
    EXPECT_GT(st.stats.sz_inits, 0);
}

TEST_F(ViewCache, ExtendedLookupsKeepTheNameTextWithinTheCallersBuffer) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    view_fhandle_t fh{};
    view_vstat_t vs{};
    view_name_state_t flags = 0;
    std::uint32_t extra = 0;
    char buf[32] = {};
    ASSERT_EQ(view_clnt_cache_name_lookup_ext(&rec, &dir, "name", &fh, &vs, &flags, &extra, nullptr,
                                              sizeof buf, buf),
              TBS_STATUS_OK);
    EXPECT_STREQ(buf, "Xame");
    // The second call gets an empty buffer of its own, so the text in it can only have come from
    // the cache; the server is not asked again.
    char again[32] = {};
    ASSERT_EQ(view_clnt_cache_name_lookup_ext(&rec, &dir, "name", &fh, &vs, &flags, &extra, nullptr,
                                              sizeof again, again),
              TBS_STATUS_OK);
    EXPECT_STREQ(again, "Xame");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(flags, 0x80u);
}

TEST_F(ViewCache, AFailedExtendedLookupKeepsItsNameState) {
    view_clnt_cache_all_action(VCC_ACTION_ON);
    for (int round = 0; round < 2; ++round) {  // asked, then from the cache
        // The outputs start at zero in both rounds, so the state seen in round 1 was supplied by
        // the cache and not left over from round 0.
        view_fhandle_t fh{};
        view_vstat_t vs{};
        view_name_state_t flags = 0;
        std::uint32_t extra = 0;
        char buf[32] = {};
        EXPECT_EQ(view_clnt_cache_name_lookup_ext(&rec, &dir, "locked", &fh, &vs, &flags, &extra,
                                                  nullptr, sizeof buf, buf),
                  TBS_ST_EACCES);
        EXPECT_EQ(flags, 0x100000u) << round;
    }
    // One request for two rounds shows that the refusal was stored like any other answer, together
    // with its state.
    EXPECT_EQ(asked, 1);
}

}  // namespace
