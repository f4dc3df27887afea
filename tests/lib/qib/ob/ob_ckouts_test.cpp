// The checkout scan of the qib: every checkout once, in batches the caller
// bounds, each with its checkout record; a view's checkouts only when a view
// is named.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "broker_env.h"
#include "fixture/qib_builder.h"
#include "qib/ob.h"
#include "qib/ver.h"

namespace {

using qib_build::tree;

class ObCkouts : public qib_build::InfoTest {};

// The checkout's dbid is left out because it is the map key. Host and path are held as strings, so
// a record outlives the buffer that the next batch reuses, and the defaulted comparison lets whole
// maps be compared at once.
struct seen {
    tbs_dbid_t branch;
    int reserved;
    std::string host, path;
    bool operator==(const seen&) const = default;
};

// The whole scan in batches of `max`: each checkout's record by its dbid,
// and the sizes of the batches.
std::map<tbs_dbid_t, seen> scan(qibinfo* h, const tbs_uuid_t* view, int max,
                                std::vector<int>* batches) {
    std::map<tbs_dbid_t, seen> out;
    // The same cursor goes into every call: null asks for a new scan, and null again after a call
    // means the scan is finished.
    qib_cursor_h_t cursor = nullptr;
    std::vector<qib_ckout_info_t> buf(static_cast<std::size_t>(max));
    // The bound turns a cursor that never becomes null into a failed expectation below instead of
    // an endless loop.
    for (int calls = 0; calls < 100; ++calls) {
        // Starting at -1, a call that leaves the count unset records no batch and reads nothing
        // from the buffer.
        int n = -1;
        EXPECT_EQ(ob_next_ckouts(h, view, &cursor, max, buf.data(), &n), 0);
        // An empty batch is not recorded, so four checkouts with a max of 2 give {2, 2} even if
        // the end takes one more call to show.
        if (n > 0) batches->push_back(n);
        for (int i = 0; i < n; ++i) {
            const qib_ckout_info_t& c = buf[static_cast<std::size_t>(i)];
            EXPECT_TRUE(out.emplace(c.checkout, seen{c.branch, c.reserved, c.view_host, c.view_path})
                            .second)
                << "checkout " << c.checkout << " twice";
        }
        if (cursor == nullptr) break;
    }
    EXPECT_EQ(cursor, nullptr);
    return out;
}

TEST_P(ObCkouts, EveryCheckoutOnceWithItsRecordAndAViewsOnly) {
    const tree t = qib_build::standard_tree(b());
    const tbs_dbid_t view2 = b().view(0x502, "vhost2", "/views/v2");
    const tbs_dbid_t dev_co = b().checkout(t.dev, view2);
    const tbs_dbid_t fix_co = b().checkout(t.fix, t.view);
    const tbs_dbid_t a_co = b().checkout(t.a, view2, 1);
    open_handle();
    const seen v1_main{t.main, 1, "vhost", "/views/v1"}, v1_fix{t.fix, 0, "vhost", "/views/v1"},
        v2_dev{t.dev, 0, "vhost2", "/views/v2"}, v2_a{t.a, 1, "vhost2", "/views/v2"};
    // Three of the four checkouts are made above; the one at t.mainv[5] comes with the standard
    // tree.
    const std::map<tbs_dbid_t, seen> all = {
        {t.mainv[5], v1_main}, {fix_co, v1_fix}, {dev_co, v2_dev}, {a_co, v2_a}};

    struct row {
        const char* what;
        bool named;
        unsigned view;
        int max;
        std::map<tbs_dbid_t, seen> want;
        std::vector<int> batches;
    };
    // The batch sizes follow from the number of matches: four checkouts with a max of 3 come as 3
    // and then 1.
    const row rows[] = {
        {"every view in one batch", false, 0, 8, all, {4}},
        {"every view, batches of 3", false, 0, 3, all, {3, 1}},
        {"every view, batches of 1", false, 0, 1, all, {1, 1, 1, 1}},
        {"the null uuid: every view", true, 0, 2, all, {2, 2}},
        {"the first view", true, 0x501, 8, {{t.mainv[5], v1_main}, {fix_co, v1_fix}}, {2}},
        {"the second view, batches of 1", true, 0x502, 1, {{dev_co, v2_dev}, {a_co, v2_a}}, {1, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A row's view of 0 stands for the null uuid; `named` separately decides whether its
        // address or a null pointer is passed, so both ways of asking for every view are covered.
        const tbs_uuid_t u = r.view == 0 ? tbs_uuid_t{} : map_test::uuid_n(r.view);
        // Fresh for each row, because scan only appends.
        std::vector<int> batches;
        EXPECT_EQ(scan(h, r.named ? &u : nullptr, r.max, &batches), r.want);
        EXPECT_EQ(batches, r.batches);
        expect_clean();
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, ObCkouts, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()
