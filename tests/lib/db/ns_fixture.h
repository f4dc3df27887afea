// Test support of the namespace, derived-object, link-count and
// configuration-record modules: a qib of the test's schema (the parameter)
// with directories grown on real elements, branches and versions, the
// object database's own calls by schema, the string store looked at, and
// stand-ins of the qib's evil-twin settings and of view references.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/frame/module.h"
#include "names/cr/cr.h"
#include "names/derived/derived.h"
#include "names/linkcount/linkcount.h"
#include "names/ns/ns.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"
#include "vtree_fixture.h"

namespace ns_test {

// The qib's evil-twin settings while a scope lasts.
class twin_settings {
public:
    // The replaced operation is a plain function without an object, so the settings go through
    // static members. They are shared by all instances and keep their last values when a scope
    // ends; a nested scope would therefore change what the outer one answers.
    twin_settings(std::uint32_t mode, std::uint32_t exact)
        : scope_(db::ext::qib_evil_twin_get_info, {nullptr, answer, nullptr}) {
        mode_ = mode;
        exact_ = exact;
    }
    // Switches the case rule inside a running scope and leaves the mode alone; the next call of
    // the operation already gets the new value.
    static void set_exact(std::uint32_t exact) { exact_ = exact; }

private:
    // The order is fixed: the mode goes into element 0 and the exact-case flag into element 1.
    static void answer(db_handle*, std::uint32_t info[2]) {
        info[0] = mode_;
        info[1] = exact_;
    }
    static inline std::uint32_t mode_ = 3;
    static inline std::uint32_t exact_ = 1;
    db::scoped_op<db::schema_op<void(db_handle*, std::uint32_t[2])>> scope_;
};

// View references counted by view dbid while a scope lasts.
class view_refs {
public:
    view_refs()
        : add_(db::ext::view_add_ref, {nullptr, add, add}),
          drop_(db::ext::view_drop_ref, {nullptr, drop, drop}) {
        // The map is static and outlives the scope, so it is emptied here; otherwise counts of an
        // earlier scope would show up in this one.
        counts().clear();
    }
    static std::map<tbs_dbid_t, int>& counts() {
        static std::map<tbs_dbid_t, int> c;
        return c;
    }
    int of(tbs_dbid_t view) const {
        // Looks up with find because operator[] would insert a zero entry, and the map is meant to
        // hold just views with an outstanding count.
        auto it = counts().find(view);
        return it == counts().end() ? 0 : it->second;
    }

private:
    static void add(db_handle*, tbs_dbid_t v) { ++counts()[v]; }
    static void drop(db_handle*, tbs_dbid_t v) {
        // A count that returns to zero is erased, so balanced calls leave the map empty. A drop
        // without an add goes from 0 to -1 and stays, which lets a test see the imbalance through
        // of().
        if (--counts()[v] == 0) counts().erase(v);
    }
    db::scoped_op<db::schema_op<db::ext::obj_sig>> add_, drop_;
};

// Names fold in a UTF-8 locale of the process.
inline void utf8_locale() {
    // A failed setlocale returns null and leaves the locale as it was, so the second name is tried
    // only when the first is not installed.
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
}

// The helpers work on the qib q of the base class and expect an open transaction, which a test
// gets from txn. The exception is failing, which runs an update transaction of its own and must
// not be called inside another.
class NsTest : public vt_test::tree_test {
protected:
    NsTest() { utf8_locale(); }
    // The locale belongs to the whole process, so it is put back for tests that follow. This body
    // runs before the base class is torn down, so the qib closes under "C" again.
    ~NsTest() override { std::setlocale(LC_ALL, "C"); }

    int schema() const { return GetParam(); }

    template <class F>
    decltype(auto) by(F&& f) {
        // The callable gets a value whose type is the schema, and callers take it back with
        // decltype(s). The choice is made at run time, so the body has to compile, with one return
        // type, for each schema.
        return db::by_schema(q.h->schema_version, std::forward<F>(f));
    }

    // A call in its own update transaction that is expected to fail with
    // `result`; returns what the call printed.  The transaction is aborted.
    template <class F>
    std::string failing(F&& body, int result = DB_FAILED) {
        db_test::output_capture cap;
        const int r = q.update(body);
        // The capture ends before the check, so the text is complete and can be part of the
        // failure message.
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }

    // ---- Directories ----------------------------------------------------------------------
    struct dir {
        tbs_dbid_t elem;
        tbs_dbid_t branch;
    };
    dir directory() {
        // The element comes first because the branch is made on it; the pair is what dir_version
        // needs later.
        const tbs_dbid_t e = object(QIB_MTYPE_DIR_ELEM);
        return {e, branch(e)};
    }
    // A directory version on the directory's branch.
    tbs_dbid_t dir_version(const dir& d) {
        // Made as a bare object first and put on the branch afterwards. Every version gets time
        // zero, so tests cannot tell versions apart by time.
        const tbs_dbid_t v = object(QIB_MTYPE_DIR_VERSION);
        const tbs_timeval_t t{0, 0};
        by([&](auto s) { db__ver_append_ver_to_bra<decltype(s)>(q.h, v, d.branch, &t); });
        return v;
    }

    void catalog(tbs_dbid_t dv, const std::string& name, tbs_dbid_t obj) {
        by([&](auto s) { db__ns_add_nsdir_ver_entry<decltype(s)>(q.h, dv, name.c_str(), obj); });
    }
    void uncatalog(tbs_dbid_t dv, const std::string& name) {
        by([&](auto s) { db__ns_delete_nsdir_ver_entry<decltype(s)>(q.h, dv, name.c_str()); });
    }
    tbs_dbid_t lookup(tbs_dbid_t dv, const std::string& name, std::int32_t* num = nullptr) {
        // Starts at 99, so a result of 0 was written by the call and means that the name is not
        // bound.
        tbs_dbid_t obj = 99;
        by([&](auto s) {
            db__ns_lookup_nsdir_ver_entry<decltype(s)>(q.h, dv, name.c_str(), &obj, num);
        });
        return obj;
    }
    struct entry {
        std::int32_t num;
        tbs_dbid_t obj;
        std::string name;
        bool operator==(const entry&) const = default;
    };
    // Every entry of a directory version through the batched listing.
    std::vector<entry> entries(tbs_dbid_t dv, tbs_dbid_t filter = 0, int max = 7, int size = 4096) {
        std::vector<entry> got;
        std::vector<char> buf(static_cast<std::size_t>(size));
        std::vector<db_ns_entry> out(static_cast<std::size_t>(max));
        std::int32_t start = 0;
        // Bounds the number of calls, so a listing that does not report its end fails the test
        // instead of hanging it.
        for (int guard = 0; guard < 100000; ++guard) {
            int used = 0, count = 0, done = 0;
            const int r = by([&](auto s) {
                return db__ns_get_nsdir_ver_entries<decltype(s)>(q.h, dv, filter, start, buf.data(),
                                                                 size, &used, out.data(), max,
                                                                 &count, &done);
            });
            EXPECT_EQ(r, DB_OK);
            // Only the first count slots are valid. The name is copied into a string here because
            // the next call fills buf and out again.
            for (int i = 0; i < count; ++i)
                got.push_back({out[i].entry_num, out[i].object, out[i].name});
            // The last number seen is where the next call goes on. With nine entries numbered 1 to
            // 9 and max 7, the first call leaves start at 7 and the second brings 8 and 9. An
            // empty batch leaves start alone.
            if (count > 0) start = out[static_cast<std::size_t>(count - 1)].entry_num;
            if (done != 0 || r != DB_OK) break;
        }
        return got;
    }
    // Parents through the general walk.
    std::vector<tbs_dbid_t> parents(tbs_dbid_t obj, int elem_mode, int n = 2) {
        // The small default batch of 2 makes the walk resume through its cursor as soon as an
        // object has more than two parents.
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
            by([&](auto s) {
                db__ns_next_parent_nsdirs<decltype(s)>(q.h, obj, elem_mode, c, k, out, count);
            });
        });
    }
    std::vector<tbs_dbid_t> parents_in(tbs_dbid_t obj, tbs_dbid_t elem, int n = 2) {
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
            by([&](auto s) {
                db__ns_next_parent_nsdir_vers_byelem<decltype(s)>(q.h, obj, elem, c, k, out, count);
            });
        });
    }
    // The count of the parent link (object, element, directory version), 0
    // when there is none.
    std::int32_t parent_count(tbs_dbid_t obj, tbs_dbid_t elem, tbs_dbid_t dv) {
        return by([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            // The three parts stand in the order of the key: object, element, directory version.
            const typename S::parent_link::parent_key_value at{obj, elem, dv};
            if (!e.keyfind(S::parent_link::parent_key, &at)) return 0;
            std::int32_t n = 0;
            // Reads one field of the record on which keyfind has just placed the engine, so it has
            // to follow the successful search.
            e.crread(S::parent_link::count, &n);
            return n;
        });
    }

    // ---- Derived objects -----------------------------------------------------------------------
    tbs_dbid_t derived(qib_mtype_t mtype = QIB_MTYPE_DERIVED_OBJ) { return object(mtype); }
    tbs_oid_t oid(tbs_dbid_t dbid) {
        tbs_oid_t o{};
        by([&](auto s) { db__obj_dbid_to_oid<decltype(s)>(q.h, dbid, &o); });
        return o;
    }
    void set_names(tbs_dbid_t d, const std::vector<std::pair<tbs_dbid_t, std::string>>& names,
                   int shared = 1, tbs_dbid_t storage = 0, tbs_dbid_t pool = 0, tbs_dbid_t cr = 0) {
        std::vector<tbs_dbid_t> dirs;
        std::vector<const char*> texts;
        // Bound by reference on purpose: texts keeps pointers into the strings of names, and a
        // copied pair would be gone after its pass. dirs[i] and texts[i] belong together.
        for (const auto& [dir, name] : names) {
            dirs.push_back(dir);
            texts.push_back(name.c_str());
        }
        by([&](auto s) {
            db__do_set_info<decltype(s)>(q.h, d, dirs.data(), texts.data(),
                                         static_cast<int>(dirs.size()), shared, storage, pool, cr);
        });
    }
    std::vector<tbs_dbid_t> named(tbs_dbid_t dir, const char* name, int n = 3) {
        return all(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* count) {
            by([&](auto s) {
                db__do_next_named_dos<decltype(s)>(q.h, dir, name, c, k, out, count);
            });
        });
    }

    // ---- Configuration records ---------------------------------------------------------------
    tbs_dbid_t make_cr(const std::vector<tbs_oid_t>& oids, std::uint32_t h1 = 0,
                       std::uint32_t h2 = 0, const std::vector<tbs_cr_dep_hash_t>& deps = {},
                       const std::vector<tbs_dbid_t>& subs = {}, tbs_dbid_t view = 0,
                       std::int32_t ctime = 1000, int* result = nullptr) {
        tbs_dbid_t cr = 0;
        static const char bytes[] = "compressed build record";
        // The size counts the closing zero byte of the text. The cast is needed because the field
        // is a pointer to non-const data.
        const tbs_cr_compressed_t data{1, sizeof bytes, const_cast<char*>(bytes)};
        // A record is made either from a view or from the compressed bytes: with a view dbid the
        // data pointer is null.
        const int r = by([&](auto s) {
            return db__cr_create_cr<decltype(s)>(q.h, view, ctime, view != 0 ? nullptr : &data,
                                                 static_cast<int>(oids.size()), oids.data(),
                                                 static_cast<int>(subs.size()), subs.data(), h1, h2,
                                                 static_cast<int>(deps.size()), deps.data(), &cr);
        });
        if (result != nullptr) *result = r;
        return cr;
    }
    std::int32_t cr_refcount(tbs_dbid_t cr) {
        return by([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            // The record has to exist; unlike refcount below, there is no result set aside for one
            // that is gone.
            e.find_dbid(S::cr::dbid, cr);
            std::int32_t n = -1;
            e.crread(S::cr::refcount, &n);
            return n;
        });
    }
    int stranded() {
        return by([&](auto s) { return db::eng(q.h).members(decltype(s)::sets::stranded_crs); });
    }

    // ---- The string store ----------------------------------------------------------------------
    // The reference count of a string (-1 when it is gone).
    int refcount(db_strid_t id) {
        return by([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            // Goes through the string records one by one and compares their own ids. The cast
            // below keeps both returns int, as the deduced return type requires.
            for (bool on = e.recfrst(S::str::rec); on; on = e.recnext()) {
                typename S::str::record r{};
                e.recread(&r);
                if (r.self == id) return static_cast<int>(r.refcount);
            }
            return -1;
        });
    }
    // Counts whole string records, not references, so a string shared by two users counts once.
    // Tests compare it before and after a step.
    int strings() {
        return by([&](auto s) { return records(decltype(s)::str::rec); });
    }
};

}  // namespace ns_test
