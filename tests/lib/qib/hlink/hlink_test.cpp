// Hyperlinks over real qibs registered in the broker's registry: id
// strings, the short-id reader, ends across qibs with their unavailable
// marks, list resolution in batches, display lines; never a transaction on
// two qibs at once, the caller's transaction back at its level.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker_env.h"
#include "fixture/multi_qib.h"
#include "qib/hlink.h"
#include "qib/map_db.h"
#include "tbs/status.h"

namespace {

using multi_qib::log;

TEST(HlinkShortId, ReaderTakesBoundedNamesAndUnsigned32BitDbids) {
    // The longest name that fits the buffer with its terminating null, and one character more.
    const std::string n255(255, 'n'), n256(256, 'n');
    struct row {
        std::string text;
        bool ok;
        tbs_dbid_t dbid;
    };
    // The name ends at the first '@' and must not be empty, and the dbid needs at least one digit.
    // Because reading stops after the digits, a full id string can be passed where a short one is
    // expected. A minus sign is refused outright.
    const row rows[] = {
        {"merge@12", true, 12},
        {"merge@12@/vobs/proj", true, 12},  // a full id reads as its short form
        {"merge@0", true, 0},
        {"merge@12x", true, 12},            // anything after the dbid is ignored
        {"merge@4294967295", true, 4294967295u},
        {"merge@4294967296", false, 0},     // one past 32 bits
        {"merge@99999999999999999999", false, 0},
        {"merge@-1", false, 0},
        {"merge@", false, 0},
        {"merge@x", false, 0},
        {"merge12", false, 0},
        {"@12", false, 0},
        {"", false, 0},
        {n255 + "@7", true, 7},
        {n256 + "@7", false, 0},            // one byte past the name buffer
    };
    for (const row& r : rows) {
        char name[HLINK_TYPE_NAME_MAX + 1];
        // A name stored without its terminating null would run on into the Z bytes and fail the
        // comparison below.
        std::memset(name, 'Z', sizeof name);
        tbs_dbid_t d = 99;
        EXPECT_EQ(hlink_parse_short_idstr(r.text.c_str(), name, &d), r.ok) << r.text.size();
        // The outputs are checked on success only; what a failed read leaves in name and d is not
        // pinned down here.
        if (r.ok) {
            EXPECT_EQ(d, r.dbid) << r.text;
            EXPECT_EQ(std::string(name), r.text.substr(0, r.text.find('@')));
        }
    }
}

// A hyperlink of type "link" from an object of qib `from` to one of qib
// `to` (the same qib when equal); the hyperlink object lives in `from`.
struct cross {
    tbs_dbid_t hlink = 0;         // in from
    tbs_dbid_t from_arrow = 0;    // in from
    tbs_dbid_t to_arrow = 0;      // in to (0 when not made)
    // to_obj is filled even when link() records an oid that belongs to no object; it then names an
    // object the hyperlink does not lead to.
    tbs_dbid_t from_obj = 0, to_obj = 0;
};

// Gives each test three qibs that all know the hyperlink types "link" and "other". Tests build
// their objects and links first and call open_handles() afterwards; how many handles are opened
// decides which ends can be reached.
class Hlink : public multi_qib::MultiQibTest {
protected:
    void SetUp() override {
        MultiQibTest::SetUp();
        make_qibs(3);
        // Dbids belong to one qib, so the type is kept per qib: hltype[i] is the dbid of "link" in
        // qibs[i].
        for (auto& o : qibs) hltype.push_back(o.b->type(16, "link"));
        // A second existing type, so a lookup under the wrong name can fail on the mismatch and
        // not only because the type is unknown.
        for (auto& o : qibs) other_type.push_back(o.b->type(16, "other"));
    }
    // With to_arrow false the to end's qib gets no arrow, and the object can be found only by its
    // recorded oid. With to_exists false that oid matches nothing, so the qib is reachable but the
    // object is not.
    cross link(int from, int to, bool to_arrow = true, bool to_exists = true) {
        cross c;
        c.from_obj = qibs[from].b->object(5, "");
        c.to_obj = qibs[to].b->object(5, "");
        const tbs_oid_t nobody = qibs[0].b->oid();  // an oid no qib knows
        const arrows a = hyperlink(hltype, from, c.from_obj, to, c.to_obj, to_arrow,
                                   to_exists ? nullptr : &nobody);
        c.hlink = a.hlink;
        c.from_arrow = a.from_arrow;
        c.to_arrow = a.to_arrow;
        return c;
    }
    // Asserts on every database transaction start that no other handle has
    // one open.
    void watch_transactions() {
        // Runs inside each start the log reports, so an overlap is caught at the moment it
        // happens, even if both transactions are closed again before the call returns.
        log.on_start = [this](db_handle* starting) {
            for (const auto& o : qibs) {
                // Skips qibs whose handle was never opened and those without a transaction.
                if (o.h == nullptr || map_db_trans_in_progress(o.h) == 0) continue;
                db_handle* dbh = nullptr;
                map_get_dbh(o.h, 0, 0, &dbh);
                // A qib with an open transaction is acceptable only if it is the one starting.
                EXPECT_EQ(dbh, starting) << "a transaction open on another qib";
            }
        };
    }
    void expect_level(qibinfo* h, int level) {
        int area = 0, intent = 0, l = 0;
        // Asks for the nesting level of the current transaction: two starts without an end give 2.
        ASSERT_EQ(map_get_curr_trans_info(h, &area, &intent, &l), TBS_STATUS_OK);
        EXPECT_EQ(l, level);
    }
    std::vector<tbs_dbid_t> hltype, other_type;
};

TEST_F(Hlink, IdStringReadsBackAndTheLookupRefusesWhatIsNoSuchHyperlink) {
    const cross c = link(0, 0);
    const tbs_dbid_t version = qibs[0].b->object(3, "");
    open_handles();
    qibinfo* h = qibs[0].h;
    char id[HLINK_IDSTR_SIZE];
    ASSERT_EQ(hlink_get_idstr(h, c.hlink, sizeof id, id), TBS_STATUS_OK);
    const std::string full = id;
    // The id string starts with the type name and the dbid, each followed by '@'; the next check
    // requires something after that prefix.
    EXPECT_EQ(full.rfind("link@" + std::to_string(c.hlink) + "@", 0), 0u) << full;
    EXPECT_GT(full.size(), ("link@" + std::to_string(c.hlink) + "@").size());  // path or tag
    // Too small for whatever dbid the link got: "link@" is 5 characters, and at least one digit,
    // an '@' and one more character make 8, so the terminating null needs a ninth byte.
    char small[8];
    capture();
    EXPECT_EQ(hlink_get_idstr(h, c.hlink, sizeof small, small), TBS_ST_ENAMETOOLONG);
    (void)captured();
    tbs_dbid_t d = 7;
    EXPECT_EQ(hlink_lookup_short_idstr(h, full.c_str(), 0, &d), TBS_STATUS_OK);
    EXPECT_EQ(d, c.hlink);
    struct row {
        std::string text;
        tbs_status_t st;
    };
    // All of these are well formed, so they fail in the lookup and not in the reader: the dbid is
    // 0, belongs to something else or to nothing, or the type name does not match the hyperlink's
    // own.
    const row rows[] = {
        {"link@0", TBS_ST_NOT_FOUND},
        {"link@" + std::to_string(version), TBS_ST_NOT_FOUND},  // a version
        {"other@" + std::to_string(c.hlink), TBS_ST_NOT_FOUND},  // another type
        {"nosuch@" + std::to_string(c.hlink), TBS_ST_NOT_FOUND},
        {"link@4000000", TBS_ST_NOT_FOUND},
    };
    for (const row& r : rows) {
        // Reset for each row, so the 0 expected below has to come from this very call.
        d = 7;
        EXPECT_EQ(hlink_lookup_short_idstr(h, r.text.c_str(), 0, &d), r.st) << r.text;
        EXPECT_EQ(d, 0u) << r.text;
    }
    // These cannot be read at all: no '@', a name one character too long, and a dbid past 32 bits.
    // Here the third argument decides: 0 gives an error with a message, 1 a silent not found.
    for (const std::string& bad : {std::string("junk"), std::string(256, 'n') + "@1",
                                  std::string("link@4294967296")}) {
        capture();
        EXPECT_EQ(hlink_lookup_short_idstr(h, bad.c_str(), 0, &d), TBS_ST_ERROR);
        EXPECT_NE(captured().find("Invalid hyperlink identifier"), std::string::npos);
        capture();
        EXPECT_EQ(hlink_lookup_short_idstr(h, bad.c_str(), 1, &d), TBS_ST_NOT_FOUND);
        EXPECT_EQ(captured().find("Invalid hyperlink identifier"), std::string::npos);
    }
    // The failing lookups must have ended their own transactions too.
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
}

TEST_F(Hlink, BothEndsHereShareOneArrowBlock) {
    const cross c = link(0, 0);
    open_handles();
    watch_transactions();
    qib_hlink_info_t info{};
    ASSERT_EQ(hlink_hlinkh_get_info(qibs[0].h, c.from_arrow, STG_AREA_HEAP, 1, &info),
              TBS_STATUS_OK);
    EXPECT_EQ(info.hlink_unavail, 0);
    EXPECT_EQ(info.hlink_qibh, qibs[0].h);
    EXPECT_EQ(info.hlink, c.hlink);
    EXPECT_EQ(info.from_qibh, qibs[0].h);
    EXPECT_EQ(info.to_qibh, qibs[0].h);
    EXPECT_EQ(info.from, c.from_obj);
    EXPECT_EQ(info.to, c.to_obj);
    EXPECT_EQ(info.from_type, hltype[0]);
    ASSERT_NE(info.from_arrow, nullptr);
    // Both ends point at the same block, so code that releases the two pointers separately would
    // free it twice.
    EXPECT_EQ(info.from_arrow, info.to_arrow);
    hlink_free_hlink_info(&info);  // freed once (the sanitizers watch)
    EXPECT_EQ(info.from_arrow, nullptr);
    EXPECT_EQ(map_db_trans_in_progress(qibs[0].h), 0);
}

TEST_F(Hlink, ToEndInAnotherQibIsReadThereWithTheCallersTransactionSuspended) {
    const cross c = link(0, 1);
    open_handles();
    watch_transactions();
    qibinfo* h = qibs[0].h;
    db_handle *dbh1 = nullptr, *dbh2 = nullptr;
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh1), TBS_STATUS_OK);
    // The second start nests in the first, so the caller stands at level 2. A single level would
    // not show whether a suspended transaction comes back at its full depth.
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh2), TBS_STATUS_OK);
    const int in_trans = map_db_trans_in_progress(h);
    qib_hlink_info_t info{};
    ASSERT_EQ(hlink_hlinkh_get_info(h, c.from_arrow, STG_AREA_HEAP, 1, &info), TBS_STATUS_OK);
    // The read had to leave this qib's transaction to open one in qib 1; afterwards both levels
    // must be back, not just one.
    expect_level(h, 2);
    EXPECT_EQ(map_db_trans_in_progress(h), in_trans);
    EXPECT_EQ(info.to_qibh, qibs[1].h);
    EXPECT_EQ(info.to, c.to_obj);
    // The type is given as the dbid in the to end's own qib, so it is compared with hltype[1] and
    // not hltype[0].
    EXPECT_EQ(info.to_type, hltype[1]);
    EXPECT_EQ(info.to_unavail, 0);
    EXPECT_EQ(info.arrow_missing, 0);
    ASSERT_NE(info.to_arrow, nullptr);
    // Ends in different qibs have separate arrow blocks, unlike a link that stays within one qib.
    EXPECT_NE(info.to_arrow, info.from_arrow);
    EXPECT_EQ(info.to_arrow->arrow, c.to_arrow);
    hlink_free_hlink_info(&info);
    // One end and the list resolution, with the caller's levels kept.
    qibinfo* q = nullptr;
    tbs_dbid_t obj = 0;
    // Starts at 1 so that the 0 expected below must be written by the call.
    int un = 1;
    EXPECT_EQ(hlink_hlinkh_get_one_obj(h, c.from_arrow, 1, 0, 1, &q, &obj, &un), TBS_STATUS_OK);
    EXPECT_EQ(q, qibs[1].h);
    EXPECT_EQ(obj, c.to_obj);
    EXPECT_EQ(un, 0);
    expect_level(h, 2);
    // The levels are ended in the reverse order of their starts.
    ASSERT_EQ(map_db_end_trans(h, &dbh2), TBS_STATUS_OK);
    ASSERT_EQ(map_db_end_trans(h, &dbh1), TBS_STATUS_OK);
    EXPECT_EQ(map_db_trans_in_progress(qibs[1].h), 0);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
}

TEST_F(Hlink, EndQibWithoutAnArrowFindsTheObjectByTheRecordedOid) {
    const cross c = link(0, 1, false);
    open_handles();
    qib_hlink_info_t info{};
    ASSERT_EQ(hlink_hlinkh_get_info(qibs[0].h, c.from_arrow, STG_AREA_HEAP, 1, &info),
              TBS_STATUS_OK);
    // The missing arrow is only noted: the end still counts as found, with its qib handle and
    // object filled in.
    EXPECT_EQ(info.arrow_missing, 1);
    EXPECT_EQ(info.to_arrow, nullptr);
    EXPECT_EQ(info.to_qibh, qibs[1].h);
    EXPECT_EQ(info.to, c.to_obj);
    hlink_free_hlink_info(&info);
}

TEST_F(Hlink, UnregisteredEndQibIsUnavailableNotAFailure) {
    const cross c = link(0, 2);
    const cross gone = link(0, 1, false, false);  // to object missing in its qib
    // Opens only the first two of the three qibs, which leaves the to end of c in a qib that
    // cannot be reached.
    open_handles(2);
    watch_transactions();
    qibinfo* h = qibs[0].h;
    qib_hlink_info_t info{};
    capture();
    ASSERT_EQ(hlink_hlinkh_get_info(h, c.from_arrow, STG_AREA_HEAP, 1, &info), TBS_STATUS_OK);
    EXPECT_EQ(info.to_unavail, 1);
    EXPECT_EQ(info.to_qibh, nullptr);
    // Losing one end does not spoil the rest: the near end and the hyperlink itself are still
    // filled in.
    EXPECT_EQ(info.from_unavail, 0);
    EXPECT_EQ(info.from, c.from_obj);
    EXPECT_EQ(info.hlink, c.hlink);
    hlink_free_hlink_info(&info);
    ASSERT_EQ(hlink_hlinkh_get_info(h, gone.from_arrow, STG_AREA_HEAP, 1, &info), TBS_STATUS_OK);
    EXPECT_EQ(info.to_unavail, 1);
    // The handle tells the two cases apart: null when the qib cannot be reached, set with object 0
    // when the qib is there but the object is not.
    EXPECT_EQ(info.to_qibh, qibs[1].h);
    EXPECT_EQ(info.to, 0u);
    hlink_free_hlink_info(&info);
    // Filled with plausible values, so the call has to overwrite them with null, 0 and 1.
    qibinfo* q = h;
    tbs_dbid_t obj = 5;
    int un = 0;
    EXPECT_EQ(hlink_hlinkh_get_one_obj(h, c.from_arrow, 1, 0, 1, &q, &obj, &un), TBS_STATUS_OK);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(obj, 0u);
    EXPECT_EQ(un, 1);
    // Lists: tolerant marks the entry, intolerant ends with the lookup's
    // status.
    const tbs_dbid_t arrows[2] = {c.from_arrow, gone.from_arrow};
    qibinfo* qs[2] = {};
    tbs_dbid_t ds[2] = {};
    int some = 0;
    // After the count come the end to read, 1 for the to ends, and the tolerance, 1 for tolerant.
    // A tolerant call succeeds and reports through some that at least one entry is unavailable.
    EXPECT_EQ(hlink_hlinkhs_get_objs(h, arrows, 2, 1, 1, 1, qs, ds, &some), TBS_STATUS_OK);
    EXPECT_EQ(some, 1);
    EXPECT_EQ(qs[0], nullptr);
    // The list gives no handle for a missing object, whereas hlink_hlinkh_get_info returned qib
    // 1's handle for this same arrow.
    EXPECT_EQ(qs[1], nullptr);
    EXPECT_NE(hlink_hlinkhs_get_objs(h, arrows, 1, 1, 0, 1, qs, ds, &some), TBS_STATUS_OK);
    (void)captured();
    EXPECT_EQ(open_transactions(), 0);
}

// The first transaction of the to end's qib answers "incompatible" (1007)
// on each operation of the table; the caller holds two levels, which come
// back.
TEST_F(Hlink, EndQibOfIncompatibleVersionsIsUnavailableAndTheCallersLevelsComeBack) {
    const cross c = link(0, 1);
    open_handles();
    watch_transactions();
    qibinfo* h = qibs[0].h;
    const tbs_dbid_t arrows[1] = {c.from_arrow};
    struct row {
        const char* what;
        std::function<void()> check;
    };
    // The checks are stored as lambdas and run only inside the prepared transaction below. An
    // ASSERT that fails in one returns from that lambda alone, so the level checks and the
    // clean-up after it still run.
    const row rows[] = {
        {"info",
         [&] {
             qib_hlink_info_t info{};
             ASSERT_EQ(hlink_hlinkh_get_info(h, c.from_arrow, STG_AREA_HEAP, 1, &info),
                       TBS_STATUS_OK);
             EXPECT_EQ(info.to_unavail, 1);
             // A qib that refuses the transaction is reported like one that cannot be reached: no
             // handle, and the unavailable mark set.
             EXPECT_EQ(info.to_qibh, nullptr);
             EXPECT_EQ(info.from, c.from_obj);
             hlink_free_hlink_info(&info);
         }},
        {"one end",
         [&] {
             qibinfo* q = h;
             tbs_dbid_t obj = 5;
             int un = 0;
             EXPECT_EQ(hlink_hlinkh_get_one_obj(h, c.from_arrow, 1, 0, 1, &q, &obj, &un),
                       TBS_STATUS_OK);
             EXPECT_EQ(q, nullptr);
             EXPECT_EQ(un, 1);
         }},
        {"tolerant list",
         [&] {
             qibinfo* qs[1] = {};
             tbs_dbid_t ds[1] = {};
             int some = 0;
             EXPECT_EQ(hlink_hlinkhs_get_objs(h, arrows, 1, 1, 1, 1, qs, ds, &some),
                       TBS_STATUS_OK);
             EXPECT_EQ(some, 1);
             EXPECT_EQ(qs[0], nullptr);
         }},
        {"intolerant list",
         [&] {
             qibinfo* qs[1] = {};
             tbs_dbid_t ds[1] = {};
             int some = 0;
             // Without tolerance the database's refusal reaches the caller as its own status, not
             // as a general error.
             EXPECT_EQ(hlink_hlinkhs_get_objs(h, arrows, 1, 1, 0, 1, qs, ds, &some),
                       TBS_ST_INCOMPATIBLE);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The other qib's database closed, so that its next use starts a
        // transaction of the database's own.
        ASSERT_EQ(map_db_close(qibs[1].h), TBS_STATUS_OK);
        db_handle *dbh1 = nullptr, *dbh2 = nullptr;
        ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh1), TBS_STATUS_OK);
        ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh2), TBS_STATUS_OK);
        // Copied before the hook is installed, since the hook must know the caller's database
        // handle in order to let it through.
        db_handle* const own = dbh1;
        // Refuses the start of each handle except the caller's. The caller's own has to keep
        // working, because its suspended transaction is started again after the refusal.
        log.start_result = [own](db_handle* starting) {
            return starting != own ? DB_FL_TOO_LOW : DB_OK;
        };
        capture();
        r.check();
        (void)captured();
        // Removed before the next row begins, since the handle it captured belongs to this round
        // only.
        log.start_result = nullptr;
        // Checks the failure path: the levels must be restored even though the other qib never got
        // its transaction.
        expect_level(h, 2);
        ASSERT_EQ(map_db_end_trans(h, &dbh2), TBS_STATUS_OK);
        ASSERT_EQ(map_db_end_trans(h, &dbh1), TBS_STATUS_OK);
        EXPECT_EQ(h->level, 0);
        EXPECT_EQ(open_transactions(), 0);
    }
}

TEST_F(Hlink, ListOf120ArrowsIsReadInBatchesWithEachOtherQibOpenedOnce) {
    std::vector<cross> links;
    // Alternates between qibs 1 and 2, 60 links each, so the entries of one qib are never adjacent
    // and have to be gathered before they can be read together.
    for (int i = 0; i < 120; ++i) links.push_back(link(0, 1 + i % 2));
    // One link that stays within qib 0 makes 121 entries, so the list also holds an end that needs
    // no other qib.
    links.push_back(link(0, 0));
    open_handles();
    watch_transactions();
    std::vector<tbs_dbid_t> arrows;
    for (const cross& c : links) arrows.push_back(c.from_arrow);
    const int n = static_cast<int>(arrows.size());
    std::vector<qibinfo*> qs(n);
    std::vector<tbs_dbid_t> ds(n);
    int some = 1;
    // Reset only now, so the starts made while building and opening are not counted.
    log.starts = 0;
    ASSERT_EQ(hlink_hlinkhs_get_objs(qibs[0].h, arrows.data(), n, 1, 0, 1, qs.data(), ds.data(),
                                     &some),
              TBS_STATUS_OK);
    EXPECT_EQ(some, 0);
    for (int i = 0; i < n; ++i) {
        // The last entry is the link within qib 0, recognised by its to_arrow of 0. For the others
        // the index gives the qib: entry 0 expects qib 1, entry 1 expects qib 2. Results must keep
        // the order of the input although they are read qib by qib.
        EXPECT_EQ(qs[i], qibs[links[i].to_arrow == 0 ? 0 : 1 + i % 2].h) << i;
        EXPECT_EQ(ds[i], links[i].to_obj) << i;
    }
    // The arrows here in three batches; in each other qib 60 hyperlinks in
    // two: no transaction per entry.
    EXPECT_LE(log.starts, 3 + 2 + 2) << log.starts;
    // The from ends all lie here.
    ASSERT_EQ(hlink_hlinkhs_get_objs(qibs[0].h, arrows.data(), n, 0, 0, 1, qs.data(), ds.data(),
                                     &some),
              TBS_STATUS_OK);
    for (int i = 0; i < n; ++i) EXPECT_EQ(ds[i], links[i].from_obj) << i;
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(Hlink, DisplayLines) {
    const cross c = link(0, 0);
    open_handles();
    char id[HLINK_IDSTR_SIZE];
    ASSERT_EQ(hlink_get_idstr(qibs[0].h, c.hlink, sizeof id, id), TBS_STATUS_OK);
    // Arrays and not literals, because they are assigned to the record's text fields below.
    char x[] = "x", y[] = "y";
    qib_hlink_info_t base{};
    base.hlink_qibh = qibs[0].h;
    base.hlink = c.hlink;
    base.from = 3;
    base.to = 4;
    qib_hlink_info_t gone = base;
    gone.hlink_unavail = 1;
    gone.to = 0;
    gone.to_unavail = 1;
    qib_hlink_info_t texts = base;
    texts.from_text = x;
    texts.to_text = y;
    qib_hlink_info_t no_to = base;
    // Differs from gone in one respect that matters: the to object is 0 but not marked
    // unavailable.
    no_to.to = 0;
    struct row {
        const qib_hlink_info_t* info;
        const char* from;
        const char* to;
        std::string line;
    };
    const std::string i = id;
    // A missing name prints as "<object not available>" when the end has an object, as in base, or
    // is marked unavailable, as in gone. In no_to neither holds, so nothing follows the arrow but
    // the blank. Texts are quoted after the name, and an unavailable hyperlink replaces the id.
    const row rows[] = {
        {&base, "a", "b", i + "  a -> b"},
        {&texts, "a", "b", i + "  a \"x\" -> b \"y\""},
        {&no_to, "a", nullptr, i + "  a -> "},
        {&base, nullptr, nullptr, i + "  <object not available> -> <object not available>"},
        {&gone, "a", nullptr, "<hlink-id not available>  a -> <object not available>"},
    };
    // The lines are built in this area and released with it at the end, which is why none is freed
    // in the loop.
    stg_area area = stg_create_area(64);
    for (const row& r : rows) {
        char* line = nullptr;
        ASSERT_EQ(hlink_fmt_info(r.info, r.from, r.to, area, &line), TBS_STATUS_OK);
        EXPECT_EQ(std::string(line), r.line);
    }
    char* line = nullptr;
    // The second argument picks the end: 1 shows the from end behind "<-", with from_text "x"; 0
    // shows the to end behind "->". A missing name follows the same rule as in the full line.
    ASSERT_EQ(hlink_fmt_single_ended_info(&texts, 1, "a", area, &line), TBS_STATUS_OK);
    EXPECT_EQ(std::string(line), "<- a \"x\"");
    ASSERT_EQ(hlink_fmt_single_ended_info(&no_to, 0, nullptr, area, &line), TBS_STATUS_OK);
    EXPECT_EQ(std::string(line), "-> ");
    ASSERT_EQ(hlink_fmt_single_ended_info(&base, 0, nullptr, area, &line), TBS_STATUS_OK);
    EXPECT_EQ(std::string(line), "-> <object not available>");
    // A line past the first 256 bytes is built whole.
    const std::string longname(600, 'n');
    ASSERT_EQ(hlink_fmt_info(&base, longname.c_str(), longname.c_str(), area, &line),
              TBS_STATUS_OK);
    // Two names of 600 characters make the line longer than 1200, and comparing the whole text
    // shows that neither name is cut.
    EXPECT_EQ(std::string(line), i + "  " + longname + " -> " + longname);
    stg_delete_area(&area);
}

TEST_F(Hlink, ViewWithoutObjectHereIsNotFound) {
    open_handles(1);
    const tbs_uuid_t view = map_test::uuid_n(0x777);
    // Starts at 1, so the 0 expected after the failed lookup must be written by the call.
    int flag = 1;
    EXPECT_EQ(hlink_view_has_hlink(qibs[0].h, &view, &flag), TBS_ST_NOT_FOUND);
    EXPECT_EQ(flag, 0);
    capture();
    EXPECT_EQ(hlink_view_has_hlink(nullptr, &view, &flag), TBS_ST_EINVAL);
    (void)captured();
    EXPECT_EQ(open_transactions(), 0);
}

}  // namespace

// Tests defined below this point run as well, because GoogleTest registers each one during static
// initialisation, before main starts.
BROKER_ENV_MAIN()

namespace {

// Runs check with the caller holding two levels of a read transaction on h,
// and asserts that the transaction is still open at both afterwards.
template <class F>
void in_two_levels(qibinfo* h, F&& check) {
    db_handle *dbh1 = nullptr, *dbh2 = nullptr;
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh1), TBS_STATUS_OK);
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh2), TBS_STATUS_OK);
    const int in_trans = map_db_trans_in_progress(h);
    // Without this check the comparison after the call could pass as 0 equal to 0, with no
    // transaction ever open.
    ASSERT_NE(in_trans, 0);
    // An ASSERT failing inside check returns only from check, so the two levels are still ended
    // below.
    check();
    EXPECT_EQ(map_db_trans_in_progress(h), in_trans) << "the caller's transaction ended";
    int area = 0, intent = 0, level = 0;
    ASSERT_EQ(map_get_curr_trans_info(h, &area, &intent, &level), TBS_STATUS_OK);
    // Exactly 2: a lower level means the call ended one of the caller's, a higher one that it left
    // its own open.
    EXPECT_EQ(level, 2);
    ASSERT_EQ(map_db_end_trans(h, &dbh2), TBS_STATUS_OK);
    ASSERT_EQ(map_db_end_trans(h, &dbh1), TBS_STATUS_OK);
    EXPECT_EQ(h->level, 0);
}

}  // namespace

// Repeats the well-formed but unknown ids, now with a transaction already open: a lookup that
// gives up early must undo its own level and no more.
TEST_F(Hlink, ShortIdNotFoundInsideTheCallersTransactionLeavesItsLevels) {
    const cross c = link(0, 0);
    const tbs_dbid_t version = qibs[0].b->object(3, "");
    open_handles();
    qibinfo* h = qibs[0].h;
    // The last entry is spelled as a std::string because a braced list in a range-for needs
    // elements of one type.
    for (const std::string& text :
         {"link@" + std::to_string(version), "other@" + std::to_string(c.hlink),
          "nosuch@" + std::to_string(c.hlink), std::string("link@4000000")}) {
        SCOPED_TRACE(text);
        // Runs once per text, so each way of not being found is checked against a fresh pair of
        // levels.
        in_two_levels(h, [&] {
            tbs_dbid_t d = 7;
            EXPECT_EQ(hlink_lookup_short_idstr(h, text.c_str(), 1, &d), TBS_ST_NOT_FOUND);
            EXPECT_EQ(d, 0u);
        });
    }
    EXPECT_EQ(open_transactions(), 0);
}

TEST_F(Hlink, HyperlinkInAnotherQibIsFoundWithTheCallersTransactionSuspended) {
    const cross c = link(0, 1);
    open_handles();
    watch_transactions();
    qibinfo* h = qibs[1].h;  // the to end's qib; the hyperlink lives in qib 0
    in_two_levels(h, [&] {
        qibinfo* q = nullptr;
        tbs_dbid_t d = 0;
        // The reverse of reading a far to end: here the caller stands in the to end's qib, and the
        // hyperlink object itself lies elsewhere. The result is a pair, because the dbid has a
        // meaning only in the qib returned with it.
        EXPECT_EQ(hlink_hlinkh_get_hlink(h, c.to_arrow, &q, &d), TBS_STATUS_OK);
        EXPECT_EQ(q, qibs[0].h);
        EXPECT_EQ(d, c.hlink);
    });
    // Covers all the qibs, so a transaction left open in the hyperlink's own qib would show here
    // too.
    EXPECT_EQ(open_transactions(), 0);
}
