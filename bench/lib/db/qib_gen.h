// The generated qib of the object-database benchmarks: a qib grown
// through the public calls in the proportions of a source repository (file
// elements with their file status and owners, main branches and versions
// in containers, sub-branches, label types applied to the latest
// versions, integer and string attribute values, modification events,
// hyperlinks between elements, directories cataloguing them), and its
// dump as the dumper program writes it.  Its repository object is
// nth_oid(1), its replica object nth_oid(2).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_dump.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db_bench.h"
#include "ks/credutl_sid.h"

namespace db_bench {

// Grows a qib through the public calls until its dump holds about the
// records asked for; err names the first call that failed.
class generator {
public:
    // The handle is borrowed: the generator ends transactions on it but never closes it, so the
    // caller must keep it open throughout.
    explicit generator(db_handle* h) : h_(h) {}

    // Adds whole elements until the count is reached, so the total can exceed the request by part
    // of the last one. A request no larger than what setup() creates adds no elements.
    bool run(long records) {
        if (!setup()) return false;
        for (long i = 0; records_ < records; ++i) {
            // Commits every 50 elements to bound the size of a transaction. At i = 0 this also
            // ends the transaction setup() opened.
            if (i % 50 == 0 && !restart()) return false;
            if (!element(i)) return false;
        }
        return check(db_end_trans(h_), __LINE__);
    }
    std::string err;

private:
    db_handle* h_;
    // Number of the latest object made, which also selects the user and host names in event().
    std::uint32_t next_ = 0;
    // Advances by one for each event and each version added, so those times strictly increase.
    std::int32_t clock_ = 0x60000000;
    long records_ = 0;  // what the dump will write, as counted by the calls
    tbs_oid_t qib_oid_{};
    tbs_dbid_t rep_ = 0, main_type_ = 0, dev_type_ = 0, elem_type_ = 0, latest_ = 0;
    tbs_dbid_t count_ = 0, colour_ = 0, refers_ = 0;
    // One label type per 250 elements; the last entry is the one currently being applied.
    std::vector<tbs_dbid_t> releases_;
    // The directory version that new elements are catalogued in, replaced every 40 elements.
    tbs_dbid_t dir_ver_ = 0;
    // Object id of the element made before the current one, used as the far end of a hyperlink.
    tbs_oid_t prev_elem_{};

    // Keeps only the first failure, so err still names the original cause when callers return
    // false in turn.
    bool check(int rc, int line) {
        if (rc == DB_OK) return true;
        if (err.empty()) err = text("public call at line %d answered %d", line, rc);
        return false;
    }
// A macro so that __LINE__ is the line of the failing call and the return leaves the enclosing
// method. The do/while form makes it a single statement, which attr() relies on under an if
// without braces.
#define GEN_CHECK(expr)                                                                            \
    do {                                                                                           \
        if (!check((expr), __LINE__)) return false;                                                \
    } while (0)

    // Ends the open transaction, if there is one, and begins a new update transaction.
    bool restart() {
        if (h_->trans_kind != DB_TK_NONE) GEN_CHECK(db_end_trans(h_));
        GEN_CHECK(db_start_trans(h_, DB_TRANS_UPDATE, DB_AREA_OBJECTS));
        return true;
    }

    bool event(tbs_dbid_t obj, tbs_dbid_t elem, qib_evkind_t kind, const char* comment) {
        qib_event_info_t ev{};
        ev.kind = kind;
        ev.time = {clock_++, 250};
        // With next_ at 3 the user is ann and the host build2; at 4 they are bob and build1. Later
        // events on a version use the number of whichever object was made last.
        ev.user = const_cast<char*>(next_ % 3 == 0 ? "ann" : "bob");
        ev.group = const_cast<char*>("dev");
        ev.fullname = const_cast<char*>(next_ % 3 == 0 ? "Ann Dev" : "Bob Dev");
        ev.host = const_cast<char*>(next_ % 2 == 0 ? "build1" : "build2");
        ev.comment = const_cast<char*>(comment);
        ev.op = 3;
        tbs_dbid_t e = 0;
        GEN_CHECK(db_event_create(h_, obj, elem, &ev, &e));
        ++records_;
        return true;
    }

    // An object with its creation event (the dump finds objects by them):
    // its records, master and event, its type and file status when given.
    bool make(tbs_dbid_t* out, qib_mtype_t mtype, const char* name, tbs_dbid_t type = 0,
              tbs_dbid_t elem = 0, const tbs_fstat_db_t* fs = nullptr, tbs_oid_t* oid = nullptr) {
        // The counter is raised first, so the first object gets nth_oid(1). The order of make()
        // calls therefore fixes every object id.
        const tbs_oid_t o = nth_oid(++next_);
        GEN_CHECK(db_obj_create(h_, &o, mtype, name, type, rep_, fs, out));
        if (oid != nullptr) *oid = o;
        // A file element with a type and file status adds 4 here and a bare object 2. event() then
        // adds one more, giving 5 and 3.
        records_ += 2 + (type != 0 ? 1 : 0) + (fs != nullptr ? 1 : 0);
        return event(*out, elem, 1, nullptr);
    }

    bool type(tbs_dbid_t* out, qib_mtype_t mtype, const char* name) {
        if (!make(out, mtype, name)) return false;
        GEN_CHECK(db_type_set_info(h_, *out, 1, 2, "text_mgr"));
        return true;
    }

    bool setup() {
        if (!restart()) return false;
        tbs_dbid_t qib = 0;
        // The repository object has to be made first and the replica second, since their ids
        // follow from that order. Both are created while rep_ is still 0; later objects carry the
        // replica's id.
        if (!make(&qib, QIB_MTYPE_QIB, "qib", 0, 0, nullptr, &qib_oid_)) return false;
        GEN_CHECK(db_set_wk_obj(h_, 1, qib));
        tbs_dbid_t rep = 0;
        if (!make(&rep, QIB_MTYPE_REPLICA, "original")) return false;
        GEN_CHECK(db_set_wk_obj(h_, 21, rep));
        rep_ = rep;
        // Feature level 8: the dump writes the full format (39).
        tbs_dbid_t fl = 0;
        if (!make(&fl, QIB_MTYPE_ATTR_TYPE, "FeatureLevel")) return false;
        GEN_CHECK(db_attr_type_set_info(h_, fl, 1, 0));
        GEN_CHECK(db_set_wk_obj(h_, 70, fl));
        GEN_CHECK(db_ob_raise_feature_level(h_, 8));
        // These types must exist before any element is made, as branches, elements and labels
        // refer to them by the ids stored here.
        if (!type(&main_type_, 13, "main") || !type(&dev_type_, 13, "dev") ||
            !type(&elem_type_, 14, "text_file") || !type(&latest_, 20, "LATEST"))
            return false;
        if (!make(&count_, QIB_MTYPE_ATTR_TYPE, "count") ||
            !make(&colour_, QIB_MTYPE_ATTR_TYPE, "colour"))
            return false;
        GEN_CHECK(db_attr_type_set_info(h_, count_, 1, 0));
        GEN_CHECK(db_attr_type_set_info(h_, colour_, 4, 0));
        if (!make(&refers_, QIB_MTYPE_HLINK_TYPE, "refers")) return false;
        GEN_CHECK(db_hlink_type_set_info(h_, refers_, 1, "refers to", 2, "depends", 3));
        return true;
    }

    // Makes the version object, adds it to the branch and gives it a container. The argument n
    // appears only in the container path. One version counts as 4 records: 3 from make() and 1 for
    // the container.
    bool version(tbs_dbid_t* out, tbs_dbid_t branch, tbs_dbid_t elem, int n) {
        if (!make(out, QIB_MTYPE_VERSION, "", 0, elem)) return false;
        const tbs_timeval_t t{clock_++, 17};
        GEN_CHECK(db_branch_add_ver(h_, branch, *out, &t));
        char path[64];
        // The low byte of the object number comes first: with next_ = 0x1234 and n = 2 the path is
        // s/34/12/ver_2.
        std::snprintf(path, sizeof path, "s/%02x/%02x/ver_%x", next_ & 0xff, (next_ >> 8) & 0xff,
                      static_cast<unsigned>(n));
        tbs_dbid_t container = 0;
        GEN_CHECK(db_container_create(h_, path, &container));
        GEN_CHECK(db_ver_set_container(h_, *out, container));
        ++records_;
        return true;
    }

    // A null text stores the integer n. Otherwise the text is first created as a database value,
    // and its id goes into v.bytes.
    bool attr(tbs_dbid_t obj, tbs_dbid_t at, std::int32_t n, const char* text) {
        db_attr_value_t v{};
        v.integer = n;
        if (text != nullptr)
            GEN_CHECK(
                db_attr_create_value(h_, text, static_cast<int>(std::strlen(text)) + 1, &v.bytes));
        GEN_CHECK(db_obj_set_attr(h_, obj, at, &v));
        // For an integer v.bytes is still 0 and there is nothing to free; a text value is freed
        // only after the attribute has been set from it.
        if (v.bytes != 0) GEN_CHECK(db_attr_free_value(h_, v.bytes));
        ++records_;
        return true;
    }

    // Makes a directory element, its main branch and one version, 13 records in all. Called when i
    // is a multiple of 40, so the names run dir_0, dir_1 and so on.
    bool directory(long i) {
        char name[32];
        std::snprintf(name, sizeof name, "dir_%ld", i / 40);
        tbs_dbid_t dir = 0, br = 0;
        if (!make(&dir, QIB_MTYPE_DIR_ELEM, name)) return false;
        if (!make(&br, QIB_MTYPE_BRANCH, "", main_type_, dir)) return false;
        GEN_CHECK(db_elem_sprout_main_branch(h_, dir, br));
        records_ += 2;
        if (!make(&dir_ver_, QIB_MTYPE_DIR_VERSION, "", 0, dir)) return false;
        const tbs_timeval_t t{clock_++, 0};
        GEN_CHECK(db_branch_add_ver(h_, br, dir_ver_, &t));
        ++records_;
        return true;
    }

    bool element(long i) {
        // Must come before the element is catalogued, because dir_ver_ has to refer to a version
        // by then; i = 0 creates the first one.
        if (i % 40 == 0 && !directory(i)) return false;
        if (i % 250 == 0) {
            char name[32];
            // The name uses the size before the new entry is added, so i = 0 gives REL_0 and i =
            // 250 gives REL_1.
            std::snprintf(name, sizeof name, "REL_%zu", releases_.size());
            releases_.push_back(0);
            if (!type(&releases_.back(), 20, name)) return false;
        }
        tbs_fstat_db_t fs{};
        fs.kind = 1;
        fs.mode = 0644;
        fs.nlink = 1;
        fs.size = 1000 + i * 37;
        // The clock is read without advancing it, so these times equal that of the creation event
        // make() records next. Entry 1 stays zero.
        fs.times[0] = {clock_, 1};
        fs.times[2] = {clock_, 2};
        fs.times[3] = {clock_, 3};
        // Owners cycle through seven user ids, 100 to 106, while the group is the same for every
        // file.
        fs.owner = credutl_uid_to_sid(100 + static_cast<int>(i % 7));
        fs.group = credutl_gid_to_sid(200);
        char name[32];
        std::snprintf(name, sizeof name, "file_%ld.c", i);
        tbs_dbid_t elem = 0, br = 0;
        tbs_oid_t elem_oid{};
        if (!make(&elem, QIB_MTYPE_FILE_ELEM, name, elem_type_, 0, &fs, &elem_oid)) return false;
        GEN_CHECK(db_nsdir_ver_catalog_obj(h_, dir_ver_, name, elem));
        ++records_;
        if (!make(&br, QIB_MTYPE_BRANCH, "", main_type_, elem)) return false;
        GEN_CHECK(db_elem_sprout_main_branch(h_, elem, br));
        records_ += 2;  // the branch and its next version number

        // Gives 1 to 7 versions: i = 0 has one, i = 6 has seven and i = 7 has one again.
        const int versions = 1 + static_cast<int>(i % 7);
        tbs_dbid_t first = 0, last = 0;
        for (int n = 0; n < versions; ++n) {
            if (!version(&last, br, elem, n)) return false;
            // Holds the second version made, not the first, and stays 0 when the element has only
            // one.
            if (n == 1) first = last;
            // Versions with n = 1, 3 and 5 get a count attribute, and those with n = 2 and 5 a
            // second event.
            if (n % 2 == 1 && !attr(last, count_, n, nullptr)) return false;
            if (n % 3 == 2 && !event(last, elem, 2, "checked in after review")) return false;
        }
        GEN_CHECK(db_label_apply(h_, releases_.back(), last));
        ++records_;
        if (i % 3 == 0) {
            GEN_CHECK(db_label_apply(h_, latest_, last));
            ++records_;
        }
        static const char* const colours[] = {"red", "green", "blue"};
        // The colour belongs to the element, not to a version: i = 0 is red, i = 5 blue and i = 10
        // green.
        if (i % 5 == 0 && !attr(elem, colour_, 0, colours[i % 3])) return false;
        // Needs a second version to sprout from, so i = 0 and i = 42, with one version each, get
        // no sub-branch, while i = 6 does.
        if (i % 6 == 0 && first != 0) {
            tbs_dbid_t dev = 0, v = 0;
            if (!make(&dev, QIB_MTYPE_BRANCH, "", dev_type_, elem)) return false;
            GEN_CHECK(db_ver_sprout_branch(h_, first, dev));
            records_ += 2;
            if (!version(&v, dev, elem, 0) || !version(&v, dev, elem, 1)) return false;
        }
        // First true at i = 7, when prev_elem_ already holds element 6. The hyperlink object is
        // made first because the arrow needs its id.
        if (i % 8 == 7) {
            tbs_dbid_t hl = 0;
            tbs_oid_t hl_oid{};
            if (!make(&hl, QIB_MTYPE_HLINK, "", refers_, 0, nullptr, &hl_oid)) return false;
            tbs_dbid_t arrow = 0;
            GEN_CHECK(db_arrow_create(h_, refers_, &qib_oid_, &hl_oid, &qib_oid_, &elem_oid,
                                      &qib_oid_, &prev_elem_, &arrow));
            ++records_;
        }
        // Set only after the hyperlink step; any earlier and the element would be linked to
        // itself.
        prev_elem_ = elem_oid;
        return true;
    }
#undef GEN_CHECK
};

// Dumps the handle's database into dir as the dumper program does: false
// when a call failed.
inline bool dump_into(db_handle* h, const std::string& dir) {
    std::uint32_t token = 0;
    if (db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) return false;
    bool ok = db_dump_open(h, dir.c_str(), 0, &token) == DB_OK;
    // Repeats until the dump reports done or a call fails. The text buffer is only scratch space
    // here, as its contents are not used.
    for (int done = 0; ok && done == 0;) {
        char text[1024];
        int sw = 0;
        ok = db_dump_more(h, token, sizeof text, text, &sw, &done) == DB_OK;
        // A nonzero sw ends the current transaction between two steps of the dump.
        if (ok && sw != 0) db_end_trans(h);
    }
    // The close call stands first in the expression so that it runs even after a failure, and an
    // earlier failure still makes the result false.
    ok = db_dump_close(h, &token) == DB_OK && ok;
    // The loop may already have ended the transaction, so its state is checked first.
    if (h->trans_kind != DB_TK_NONE) db_end_trans(h);
    return ok;
}

}  // namespace db_bench
