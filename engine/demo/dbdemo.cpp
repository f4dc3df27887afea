// A small built-in example of the record database engine: a dictionary of
// elements, each with a unique name and a set of versions; the elements are
// stored through journalled, durable transactions under the lock manager
// (the database opened exclusively), looked up by key, walked in key order
// and through their sets, checked, and read back after a reopen.
//
//     dbdemo [directory]      (default: a new folder under TMPDIR or /tmp)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/record.h"
#include "engine/record_check.h"
#include "engine/set.h"
#include "engine/trans.h"

namespace {

// ids run from 1 to ELEMENTS, so the constant is also the highest id, which the look-up after the
// reopen uses as its key. It has to stay at 123 or above, because the look-up by name asks for
// src/file0123.c.
constexpr int ELEMENTS = 200;
constexpr int VERSIONS = 3;

// The ints are builder handles, not the numbers the dt_ calls take; main converts them with
// record_number, set_number and field_number. A handle must exist before it is passed on, so the
// files come first, then each record before its fields and each owner before its set.
struct schema {
    dbd::builder b{1024};
    int data, keys, sys, elem, elem_id, elem_name, ver, ver_no, elements, versions;
    schema() {
        data = b.file("demo.d01", 'd');
        keys = b.file("demo.k01", 'k');
        sys = b.system_record(data);
        elem = b.record("element", data);
        elem_id = b.field(elem, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        // Length 32 together with a first dimension of 32 makes this a string; with all dimensions
        // 0 it would be a single character. The name buffers in main have the same 32 bytes.
        elem_name =
            b.field(elem, "name", 'c', 32, {.key = 'u', .keyfile = keys, .dims = {32, 0, 0}});
        ver = b.record("version", data);
        ver_no = b.field(ver, "number", 'i');
        elements = b.set("elements", 'a', sys);
        // Members are kept in ascending id order, while the versions set below appends each new
        // member last, so versions stay in the order they were connected.
        b.member(elements, elem, {elem_id});
        versions = b.set("versions", 'l', elem);
        b.member(versions, ver);
    }
};

// Returns 1 so that main can report and leave in one statement.
int fail(const char* what, int st) {
    std::fprintf(stderr, "dbdemo: %s failed with status %d\n", what, st);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
        ::mkdir(dir.c_str(), 0755);
    } else {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the folder would be made directly under the
        // root.
        std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/dbdemo.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) return fail("making a folder", errno);
        dir = buf.data();
    }
    const std::string logs = dir + "/logs/";
    ::mkdir(logs.c_str(), 0755);
    std::printf("dbdemo: database in %s\n", dir.c_str());

    schema s;
    // The dictionary has to be on disk before the first dt_open, which opens the database by the
    // name demo.
    if (s.b.write(dir + "/demo.dbd") != 0) return fail("writing the dictionary", -1);
    TASK task{};
    if (int st = dt_opentask(&task); st != 0) return fail("dt_opentask", st);
    // Run before each dt_open, so the folders, user id, lock manager and options are the same
    // every time. DBO_SYNC is what makes each commit durable: files are fsynced on commit and
    // close.
    auto settings = [&] {
        dt_dbwdir(dir.c_str(), &task);
        dt_dblog(logs.c_str(), &task);
        dt_dbuserid("demo", &task);
        dt_lockmgr((dir + "/quorl").c_str(), 0, 0, &task);
        dt_on_opt(DBO_JOURNAL | DBO_SYNC, &task);
    };
    settings();
    if (int st = dt_open("demo", "c", &task); st != 0) return fail("dt_open (creating)", st);
    if (int st = dt_initialize(&task, 0); st != 0) return fail("dt_initialize", st);
    dt_close(&task);
    settings();
    if (int st = dt_open("demo", "x", &task); st != 0) return fail("dt_open", st);
    const int sys_rec = s.b.record_number(s.sys);
    // Makes the system record current, then makes it the owner of the elements set. Connecting
    // elements and walking the set both need that owner, so this runs after each exclusive open.
    // The first nonzero status is returned.
    auto own_elements = [&] {
        int st = dt_recfrst(sys_rec, &task, 0);
        return st == 0 ? dt_setor(s.b.set_number(s.elements), &task, 0) : st;
    };
    if (int st = own_elements(); st != 0) return fail("finding the system record", st);

    const int elem_rec = s.b.record_number(s.elem), ver_rec = s.b.record_number(s.ver);
    const int elem_set = s.b.set_number(s.elements), ver_set = s.b.set_number(s.versions);
    // Sizes and offsets come from the builder's layout, so the buffers follow the schema when its
    // fields change.
    std::vector<unsigned char> ebuf(static_cast<std::size_t>(s.b.layout(s.elem).data_size));
    std::vector<unsigned char> vbuf(static_cast<std::size_t>(s.b.layout(s.ver).data_size));
    const int id_off = s.b.field_offset(s.elem_id), name_off = s.b.field_offset(s.elem_name);
    const int no_off = s.b.field_offset(s.ver_no);

    // One transaction per element: the element, its versions and its links.
    for (std::int32_t i = 1; i <= ELEMENTS; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "src/file%04d.c", i);
        if (int st = dt_trbegin("add", &task); st != 0) return fail("dt_trbegin", st);
        // Clears the bytes after the name's terminator, which strcpy leaves untouched.
        std::fill(ebuf.begin(), ebuf.end(), 0);
        std::memcpy(ebuf.data() + id_off, &i, 4);
        std::strcpy(reinterpret_cast<char*>(ebuf.data()) + name_off, name);
        // From here each step runs only while st is 0, so the first failure falls through to the
        // single abort below.
        int st = dt_fillnew(elem_rec, ebuf.data(), &task, 0);
        if (st == 0) st = dt_connect(elem_set, &task, 0);
        DB_ADDR elem_addr = 0;
        if (st == 0) st = dt_crget(&elem_addr, &task, 0);
        // The element must become the owner of its versions set while it is still the current
        // record, before the loop stores version records.
        if (st == 0) st = dt_setor(ver_set, &task, 0);
        for (std::int32_t v = 1; st == 0 && v <= VERSIONS; ++v) {
            std::memcpy(vbuf.data() + no_off, &v, 4);
            st = dt_fillnew(ver_rec, vbuf.data(), &task, 0);
            if (st == 0) st = dt_connect(ver_set, &task, 0);
        }
        if (st != 0) {
            dt_trabort(&task);
            return fail("storing an element", st);
        }
        if (int end = dt_trend(&task); end != 0) return fail("dt_trend", end);
    }
    std::printf("dbdemo: stored %d elements with %d versions each in %d durable transactions\n",
                ELEMENTS, VERSIONS, ELEMENTS);

    // Look-ups by each key, a scan in name order, a walk of one element's versions.
    char wanted[32] = "src/file0123.c";
    if (int st = dt_keyfind(s.b.field_number(s.elem_name), wanted, &task, 0); st != 0)
        return fail("finding by name", st);
    std::int32_t id = 0;
    dt_crread(s.b.field_number(s.elem_id), &id, &task, 0);
    int versions = 0;
    // If the owner cannot be set, -1 keeps the loop from starting and the count stays 0. Otherwise
    // it counts until a nonzero status such as DBS_EOS; here that gives 3.
    for (int st = dt_setor(ver_set, &task, 0) == 0 ? dt_findfm(ver_set, &task, 0) : -1; st == 0;
         st = dt_findnm(ver_set, &task, 0))
        ++versions;
    std::printf("dbdemo: \"%s\" has id %d and %d versions\n", wanted, id, versions);
    int scanned = 0;
    // The names pad the number to four digits, so key order is also id order: file0002 sorts
    // before file0010.
    for (int st = dt_keyfrst(s.b.field_number(s.elem_name), &task, 0); st == 0;
         st = dt_keynext(s.b.field_number(s.elem_name), &task, 0))
        ++scanned;
    std::printf("dbdemo: %d names in key order\n", scanned);
    std::string why;
    if (int st = dt_checkdb(&task, 0, &why); st != 0)
        return fail(("the consistency check: " + why).c_str(), st);
    dt_close(&task);

    // Reopen and count again.
    settings();
    if (int st = dt_open("demo", "x", &task); st != 0) return fail("dt_open again", st);
    if (int st = own_elements(); st != 0) return fail("finding the system record again", st);
    std::int32_t last = ELEMENTS;
    if (int st = dt_keyfind(s.b.field_number(s.elem_id), &last, &task, 0); st != 0)
        return fail("finding the last element after the reopen", st);
    int members = 0;
    for (int st = dt_findfm(elem_set, &task, 0); st == 0; st = dt_findnm(elem_set, &task, 0))
        ++members;
    dt_close(&task);
    dt_closetask(&task);
    std::printf("dbdemo: after reopening, %d elements are in the system record's set; consistent\n",
                members);
    // Exit status 0 needs all three counts to match: 200 members after the reopen, 3 versions of
    // the element looked up and 200 names scanned. A walk cut short by an error therefore shows up
    // here as a low count.
    return members == ELEMENTS && versions == VERSIONS && scanned == ELEMENTS ? 0 : 1;
}
