// The reading side of the load over hostile dump file sets: the header,
// the record reader, the pre-passes and pass loops of the engine and the
// reading half of every registered loader, without a database.
//
// The input is the four files of a set, in the order pass 1, pass 2,
// pass 3, strings, separated by the line "--8<--" (an empty pass 3 stands
// for none).  A dump's content may stop the load with a message (the
// database exception); anything else (an internal error, a sanitizer
// report, an allocation beyond the fuzzer's limit) is a finding.
// fuzz-libs: db
// fuzz-src: lib/db
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/core/err.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "load/run/load.h"

namespace {

std::string dir;

// The scratch directory goes with the process.
void remove_dir() {
    for (const char* name :
         {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file", "string_dump_file"}) {
        ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
}

void write_file(const char* name, std::string_view bytes, bool keep_empty) {
    std::string path = dir + "/" + name;
    if (bytes.empty() && !keep_empty) {
        ::unlink(path.c_str());
        return;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        std::abort();
    std::fclose(f);
}

// Runs body; a stop of the load (the database exception) is an expected
// end, any other raise passes on and ends the run.
template <class F>
void stopping(F&& body) {
    const int depth = pfm_inhibit_count();
    PFM_TRY {
        body();
    }
    PFM_CATCH(st) {
        while (pfm_inhibit_count() > depth) pfm_enable();
        if (st != DB_EXCEPTION) pfm_raise(st);
    }
    PFM_END;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    char tmpl[] = "/tmp/dump_parse_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::atexit(remove_dir);
    ::unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view part[4];
    static constexpr std::string_view sep = "\n--8<--\n";
    for (int i = 0; i < 3; ++i) {
        std::size_t at = in.find(sep);
        if (at == std::string_view::npos) {
            part[i] = in;
            in = {};
            continue;
        }
        part[i] = in.substr(0, at);
        in.remove_prefix(at + sep.size());
    }
    part[3] = in;
    write_file("pass1_dump_file", part[0], true);
    write_file("pass2_dump_file", part[1], true);
    write_file("pass3_dump_file", part[2], false);
    write_file("string_dump_file", part[3], true);

    // Into both target schemas (in memory the object types go to the
    // table), the engine's steps until done or stopped.
    for (int target : {80, 54}) {
        db_load_state* l = nullptr;
        if (target == 54) ::setenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY", "1", 1);
        stopping([&] { l = db__load_open_files(dir.c_str(), target); });
        ::unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
        if (l == nullptr) continue;
        stopping([&] {
            char text[1024];
            int done = 0;
            for (int step = 0; step < 1000 && !done; ++step)
                db__load_more(nullptr, l, sizeof text, text, &done);
        });
        db__load_close(nullptr, &l);
    }

    // Every record of each file through its loader's reading half, whatever
    // the pass tables say.
    db_load_state* l = nullptr;
    stopping([&] { l = db__load_open_files(dir.c_str(), 80); });
    if (l == nullptr) return 0;
    for (std::FILE* f : {l->pass1, l->pass2, l->pass3}) {
        if (f == nullptr) continue;
        l->current = f;
        l->record_number = 0;
        stopping([&] {
            int kind = 0;
            while (db__load_read_one(l, &kind) != 0) {
            }
        });
        l->record_area.empty();
    }
    db__load_close(nullptr, &l);
    return 0;
}
