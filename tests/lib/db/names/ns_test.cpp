// Directory versions, name entries, parent links and symbolic links in both
// schemas, on real directory elements, branches and versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/core/misc.h"
#include "ns_fixture.h"

namespace {

using ns_test::NsTest;

class Ns : public NsTest {};

TEST_P(Ns, EntryNumbersStartAtThreeAndAreNeverGivenBack) {
    txn([&](auto s) {
        using S = decltype(s);
        const auto d = directory();
        const tbs_dbid_t dv = dir_version(d);
        const tbs_dbid_t a = elem(), b = elem(), c = elem();
        catalog(dv, "a", a);
        catalog(dv, "b", b);
        std::int32_t num = 0;
        EXPECT_EQ(lookup(dv, "a", &num), a);
        EXPECT_EQ(num, 3);
        EXPECT_EQ(lookup(dv, "b", &num), b);
        EXPECT_EQ(num, 4);
        // Removing the entry does not free its number: "a" had 3, "b" has 4, and "a" cataloged
        // again gets 5. The counter in the version's record then stands at 6, after three entries
        // starting from 3.
        uncatalog(dv, "a");
        EXPECT_EQ(lookup(dv, "a"), 0u);
        catalog(dv, "a", c);
        EXPECT_EQ(lookup(dv, "a", &num), c);
        EXPECT_EQ(num, 5);
        db::eng e(q.h);
        e.find_dbid(S::dir_ver::dbid, dv);
        std::int32_t next = 0;
        e.crread(S::dir_ver::next_entry, &next);
        EXPECT_EQ(next, 6);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, ParentLinksCountTheNamesAndTheWalksFindTheDirectories) {
    txn([&](auto) {
        const auto d1 = directory(), d2 = directory();
        const tbs_dbid_t v1 = dir_version(d1), v2 = dir_version(d1), v3 = dir_version(d1);
        const tbs_dbid_t w1 = dir_version(d2);
        const tbs_dbid_t f = elem();
        // Two names for one object in one version share a single link with count 2. Removing one
        // name lowers the count; the link leaves the walks only when the last name goes, below.
        catalog(v1, "one", f);
        catalog(v1, "two", f);
        EXPECT_EQ(parent_count(f, d1.elem, v1), 2);
        uncatalog(v1, "one");
        EXPECT_EQ(parent_count(f, d1.elem, v1), 1);
        catalog(v2, "one", f);
        catalog(v3, "one", f);
        catalog(w1, "one", f);
        // The walks return in key order; batches of 2 make them resume.
        std::vector<tbs_dbid_t> dirs{d1.elem, d2.elem};
        std::sort(dirs.begin(), dirs.end());
        EXPECT_EQ(parents(f, 1), dirs);
        std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> keys{
            {d1.elem, v1}, {d1.elem, v2}, {d1.elem, v3}, {d2.elem, w1}};
        // Sorted by directory first and version second, the key order of the links, so the
        // versions come grouped by directory whatever order the dbids were given out in.
        std::sort(keys.begin(), keys.end());
        std::vector<tbs_dbid_t> vers;
        for (const auto& k : keys) vers.push_back(k.second);
        EXPECT_EQ(parents(f, 0), vers);
        // A batch of 1 makes the walk resume after each link, which must neither skip nor repeat
        // one.
        EXPECT_EQ(parents(f, 0, 1), vers);
        EXPECT_EQ(parents_in(f, d1.elem), (std::vector<tbs_dbid_t>{v1, v2, v3}));
        EXPECT_EQ(parents_in(f, d2.elem, 1), (std::vector<tbs_dbid_t>{w1}));
        uncatalog(v1, "two");
        EXPECT_EQ(parent_count(f, d1.elem, v1), 0);
        EXPECT_EQ(parents_in(f, d1.elem), (std::vector<tbs_dbid_t>{v2, v3}));
        EXPECT_TRUE(parents(elem(), 1).empty());
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, NamesOfOneHashAreToldApartByTheirBytes) {
    // rotate-left 5 and add: 'A' * 32 + 'a' == 'B' * 32 + 'A' == 'C' * 32 + '!'.
    const std::string x = "Aa_entry", y = "BA_entry", z = "C!_entry";
    // 65 * 32 + 97, 66 * 32 + 65 and 67 * 32 + 33 are all 2177, and the rest of the names is the
    // same. The test would show nothing if the hashes differed, so it stops here in that case.
    ASSERT_EQ(db__misc_hash(x.data(), 8), db__misc_hash(y.data(), 8));
    ASSERT_EQ(db__misc_hash(x.data(), 8), db__misc_hash(z.data(), 8));
    txn([&](auto) {
        const tbs_dbid_t dv = dir_version(directory());
        const tbs_dbid_t a = elem(), b = elem();
        catalog(dv, x, a);
        catalog(dv, y, b);
        EXPECT_EQ(lookup(dv, x), a);
        EXPECT_EQ(lookup(dv, y), b);
        // This name was not cataloged, yet it shares the hash of two that were, so a lookup by
        // hash alone would find something. The removal below must likewise take the entry of x and
        // leave that of y.
        EXPECT_EQ(lookup(dv, z), 0u);
        uncatalog(dv, x);
        EXPECT_EQ(lookup(dv, x), 0u);
        EXPECT_EQ(lookup(dv, y), b);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, NamesLongerThanTheInlinePartReadBackWhole) {
    // Bytes of a name kept in the entry record itself, which differ by schema.
    const int in = schema() == 80 ? 81 : 90;
    txn([&](auto) {
        const tbs_dbid_t dv = dir_version(directory());
        std::vector<NsTest::entry> want;
        std::int32_t num = 3;
        for (int len : {in - 1, in, in + 1, 300, 1500}) {
            std::string name(static_cast<std::size_t>(len), 'n');
            for (int i = 0; i < len; ++i) name[static_cast<std::size_t>(i)] = "abcdefgh"[i % 7];
            name += std::to_string(len);
            const int before = strings();
            const tbs_dbid_t f = elem();
            catalog(dv, name, f);
            // Only the part beyond the inline bytes is a string of its own.
            EXPECT_EQ(strings() - before, static_cast<int>(name.size()) > in ? 1 : 0) << len;
            EXPECT_EQ(lookup(dv, name), f) << len;
            // The same name without its last byte must not match, so the part held outside the
            // record has to be compared in full.
            EXPECT_EQ(lookup(dv, name.substr(0, name.size() - 1)), 0u) << len;
            want.push_back({num++, f, name});
        }
        EXPECT_EQ(entries(dv), want);
        const int before = strings();
        // The fifth name is the longest, 1500 bytes and the digits "1500"; removing its entry must
        // also release the one string that held the rest.
        uncatalog(dv, want[4].name);
        EXPECT_EQ(strings(), before - 1);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, TheListingFillsTheCallersBufferAndContinues) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t dv = dir_version(directory());
        const tbs_dbid_t f = elem(), g = elem();
        const char* names[] = {"alpha", "bravo", "charlie", "delta", "echo"};
        for (int i = 0; i < 5; ++i) catalog(dv, names[i], i % 2 == 0 ? f : g);
        char buf[32];
        db_ns_entry out[8];
        int used = -1, count = -1, done = -1;
        // Not even the first name ("alpha" and its NUL) fits.
        EXPECT_EQ(
            db__ns_get_nsdir_ver_entries<S>(q.h, dv, 0, 0, buf, 5, &used, out, 8, &count, &done),
            DB_TOO_SMALL);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(done, 0);
        // Room for three names: "alpha", "bravo", "charlie" take 20 bytes.
        EXPECT_EQ(
            db__ns_get_nsdir_ver_entries<S>(q.h, dv, 0, 0, buf, 22, &used, out, 8, &count, &done),
            DB_OK);
        // With their NULs the names take 6, 6 and 8 bytes, 20 in all. "delta" needs 6 more, which
        // would make 26 in a buffer of 22, so the listing stops with done 0 although out has room
        // for more entries.
        ASSERT_EQ(count, 3);
        EXPECT_EQ(used, 20);
        EXPECT_EQ(done, 0);
        EXPECT_STREQ(out[2].name, "charlie");
        EXPECT_EQ(out[2].entry_num, 5);
        EXPECT_EQ(out[0].object, f);
        // The addresses are compared, not the text: names are laid end to end in the caller's
        // buffer, and "alpha" with its NUL fills the first 6 bytes. The entries are therefore
        // valid only as long as buf is left alone.
        EXPECT_EQ(out[1].name, buf + 6);
        // Passing the last entry number received continues behind it, so 5 gives "delta" (6) and
        // "echo" (7). The earlier contents of buf are overwritten.
        EXPECT_EQ(db__ns_get_nsdir_ver_entries<S>(q.h, dv, 0, out[2].entry_num, buf, 22, &used, out,
                                                  8, &count, &done),
                  DB_OK);
        ASSERT_EQ(count, 2);
        EXPECT_STREQ(out[0].name, "delta");
        EXPECT_STREQ(out[1].name, "echo");
        EXPECT_EQ(done, 1);
        // The entry limit ends a batch with done 0; the object filter.
        EXPECT_EQ(
            db__ns_get_nsdir_ver_entries<S>(q.h, dv, 0, 0, buf, 32, &used, out, 2, &count, &done),
            DB_OK);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(done, 0);
        EXPECT_EQ(entries(dv, g, 1),
                  (std::vector<NsTest::entry>{{4, g, "bravo"}, {6, g, "delta"}}));
        // A filtered listing whose first match does not fit answers 14.
        EXPECT_EQ(
            db__ns_get_nsdir_ver_entries<S>(q.h, dv, g, 0, buf, 5, &used, out, 8, &count, &done),
            DB_TOO_SMALL);
        // An empty directory version is done at once.
        const tbs_dbid_t empty = dir_version(directory());
        EXPECT_EQ(db__ns_get_nsdir_ver_entries<S>(q.h, empty, 0, 0, buf, 32, &used, out, 8, &count,
                                                  &done),
                  DB_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(done, 1);
    });
}

TEST_P(Ns, ACopyCatalogsEveryEntryInSourceOrderWithTheTargetsNumbers) {
    txn([&](auto) {
        const auto d = directory();
        const tbs_dbid_t from = dir_version(d), to = dir_version(d);
        std::vector<tbs_dbid_t> objs;
        // 40 names of 20 to 39 bytes: more than one 512-byte batch; a
        // name removed leaves a gap in the numbers; one name is longer than
        // the whole batch buffer.
        for (int i = 0; i < 41; ++i) {
            objs.push_back(elem());
            catalog(from,
                    std::string(static_cast<std::size_t>(20 + i % 20), 'a' + i % 26) +
                        std::to_string(i),
                    objs.back());
        }
        // Rebuilds the name of round 7 by the loop's formula: 27 times 'h' and the digit 7. Its
        // number, 10, stays unused, and the long name added next gets 44.
        uncatalog(from, std::string(20 + 7, 'a' + 7) + "7");
        catalog(from, std::string(700, 'L'), objs[7]);
        catalog(to, "already", elem());
        by([&](auto s) { db__ns_copy_nsdir_ver<decltype(s)>(q.h, from, to); });
        const auto src = entries(from);
        const auto dst = entries(to);
        ASSERT_EQ(src.size(), 41u);
        ASSERT_EQ(dst.size(), 42u);
        for (std::size_t i = 0; i < src.size(); ++i) {
            EXPECT_EQ(dst[i + 1].name, src[i].name) << i;
            EXPECT_EQ(dst[i + 1].obj, src[i].obj) << i;
            // "already" holds number 3 at index 0 of the target, so the copies start at index 1
            // with number 4. They follow the target's counter without the gap of the source.
            EXPECT_EQ(dst[i + 1].num, static_cast<std::int32_t>(i) + 4) << i;
            // objs[7] lost its first name and got the long one, so it too has one name in the
            // copy.
            EXPECT_EQ(parent_count(src[i].obj, d.elem, to), 1) << i;
        }
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, DeletingADirectoryVersionRemovesItsEntriesStringsAndParentLinks) {
    tbs_dbid_t dv = 0, other = 0, f = 0;
    ns_test::NsTest::dir d{};
    int strings_before = 0;
    txn([&](auto s) {
        using S = decltype(s);
        d = directory();
        // Counted before any entry exists. The two long names add strings of their own, and
        // deleting the version has to bring the count back to this value.
        strings_before = strings();
        dv = dir_version(d);
        other = dir_version(d);
        f = elem();
        catalog(dv, "short", f);
        catalog(dv, std::string(200, 'x'), f);
        catalog(dv, std::string(300, 'y'), elem());
        catalog(other, "short", f);
        EXPECT_EQ(records(S::name_entry::rec), 4);
    });
    // The delete runs in a transaction of its own, on entries that were already committed.
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(del(dv), DB_OK);
        EXPECT_EQ(records(S::name_entry::rec), 1);
        EXPECT_EQ(records(S::dir_ver::rec), 1);
        EXPECT_EQ(parent_count(f, d.elem, dv), 0);
        // f was also cataloged in the other version, and that link and its entry have to survive.
        EXPECT_EQ(parents(f, 0), (std::vector<tbs_dbid_t>{other}));
        EXPECT_EQ(strings(), strings_before);
        EXPECT_EQ(lookup(other, "short"), f);
    });
    EXPECT_EQ(q.check(), "");
    // The directory element goes with its branch and remaining version.
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(del(d.elem), DB_OK);
        EXPECT_EQ(records(S::name_entry::rec), 0);
        EXPECT_EQ(records(S::parent_link::rec), 0);
        EXPECT_EQ(records(S::dir_ver::rec), 0);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, TheNamespaceMetatypesAreCreatedListedAndDeletedThroughTheObjects) {
    std::vector<tbs_dbid_t> dirs, vers, links;
    txn([&](auto s) {
        using S = decltype(s);
        for (int i = 0; i < 3; ++i) {
            const auto d = directory();
            dirs.push_back(d.elem);
            vers.push_back(dir_version(d));
            links.push_back(object(DB_MTYPE_SLINK));
        }
        EXPECT_EQ(records(S::dir_ver::rec), 3);
        EXPECT_EQ(records(S::symlink::rec), 3);
        for (auto [mtype, want] :
             {std::pair{QIB_MTYPE_DIR_ELEM, dirs}, std::pair{QIB_MTYPE_DIR_VERSION, vers},
              std::pair{DB_MTYPE_SLINK, links}}) {
            // Three objects of each type are listed one at a time, as two and one, and in a single
            // batch with room to spare. The result must be in the order of creation each time.
            for (int n : {1, 2, 5}) {
                EXPECT_EQ(
                    all(n, [&](db_cursor** c, int k, tbs_dbid_t* out,
                               int* count) { db__obj_next_objs<S>(q.h, mtype, c, k, out, count); }),
                    want)
                    << mtype << " " << n;
            }
        }
        EXPECT_EQ(del(links[1]), DB_OK);
        EXPECT_EQ(records(S::symlink::rec), 2);
        EXPECT_EQ(del(vers[0]), DB_OK);
        EXPECT_EQ(records(S::dir_ver::rec), 2);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, ASymbolicLinksTextIsASharedString) {
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t l = object(DB_MTYPE_SLINK), m = object(DB_MTYPE_SLINK);
        EXPECT_EQ(db__ns_get_slink_text<S>(q.h, l), 0u);
        db__ns_update_slink_text<S>(q.h, l, "../target");
        db__ns_update_slink_text<S>(q.h, m, "../target");
        // Equal texts share one string, so both links answer the same id and its count is the
        // number of links using it.
        const db_strid_t t = db__ns_get_slink_text<S>(q.h, l);
        ASSERT_NE(t, 0u);
        EXPECT_EQ(db__ns_get_slink_text<S>(q.h, m), t);
        EXPECT_EQ(refcount(t), 2);
        // The same text again keeps the string and its count.
        db__ns_update_slink_text<S>(q.h, l, "../target");
        EXPECT_EQ(db__ns_get_slink_text<S>(q.h, l), t);
        EXPECT_EQ(refcount(t), 2);
        // Replacing the text gives back the reference on the old string, 2 to 1, which m still
        // holds. When a link is deleted its reference goes as well, and refcount answers -1 once
        // the string itself is gone.
        db__ns_update_slink_text<S>(q.h, l, "elsewhere");
        EXPECT_EQ(refcount(t), 1);
        const db_strid_t u = db__ns_get_slink_text<S>(q.h, l);
        char* text = nullptr;
        db__str_get_ascii_str<S>(q.h, u, &text);
        EXPECT_STREQ(text, "elsewhere");
        db__str_free_str_80(&text);
        EXPECT_EQ(del(l), DB_OK);
        EXPECT_EQ(refcount(u), -1);
        EXPECT_EQ(del(m), DB_OK);
        EXPECT_EQ(refcount(t), -1);
    });
    EXPECT_EQ(q.check(), "");
}

// A name cataloged twice, a name not cataloged and a copy onto itself are
// the caller's mistakes: refused with 1, nothing changed, the process goes on.
TEST_P(Ns, CallersMistakesAreRefusedAndChangeNothing) {
    tbs_dbid_t dv = 0, obj = 0;
    txn([&](auto) {
        dv = dir_version(directory());
        obj = object(QIB_MTYPE_FILE_ELEM);
        catalog(dv, "here", obj);
    });
    // The starting state is committed first, so each refused call runs against it and each
    // following transaction can compare with the same single entry.
    const std::vector<entry> before{{3, obj, "here"}};
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"cataloged twice", [&] { catalog(dv, "here", obj); }},
        {"not cataloged", [&] { uncatalog(dv, "absent"); }},
        {"copied onto itself",
         [&] { by([&](auto s) { db__ns_copy_nsdir_ver<decltype(s)>(q.h, dv, dv); }); }},
    };
    for (const auto& k : cases) {
        const std::string printed = failing([&](auto) { k.call(); });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << k.what;
        // A fresh transaction reads the state again, which checks both that nothing was written
        // and that the connection still works after the refusal.
        txn([&](auto) {
            EXPECT_EQ(entries(dv), before) << k.what;
            EXPECT_EQ(parents(obj, 0), (std::vector<tbs_dbid_t>{dv})) << k.what;
        });
    }
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ns, AnUnknownDirectoryVersionAnswersEight) {
    tbs_dbid_t missing = 0x1ffffff0;
    db_test::output_capture cap;
    db::call_spec spec{"test_call", db::call_kind::update, DB_AREA_OBJECTS};
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The body would return DB_OK if it ran to its end, so the expected code shows that the call
    // was broken off inside db__ns_add_nsdir_ver_entry and that db::call turned this into a return
    // value.
    const int r = db::call(q.h, spec, {missing}, [&](auto s) -> int {
        db__ns_add_nsdir_ver_entry<decltype(s)>(q.h, missing, "x", 1);
        return DB_OK;
    });
    // The transaction was started by hand, so it has to be ended by hand, and there is nothing to
    // keep.
    db_abort_trans(q.h);
    cap.finish();
    EXPECT_EQ(r, DB_NO_SUCH_DBID);
}

INSTANTIATE_TEST_SUITE_P(Schemas, Ns, vt_test::schemas, vt_test::schema_name);

}  // namespace
