// The compressor against zlib (level 1) and LZ4 on encoded configuration
// records, in one run and on the same data.
//
// The corpus is CB_N records (default 200) of a build-like shape: header
// texts, a few command lines, 20 to 400 versioned inputs with paths under a
// few shared directories, some inputs outside the versioning file system and
// link texts; each record is XDR-encoded and compressed on its own, as the
// object database stores them.  Each benchmark reports MB/s of uncompressed
// bytes and, for the compress runs, the ratio (compressed / uncompressed).
//
//   lib_ks_compress_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ks/compress.h"
#include "ks/stg.h"
#include "ks/xdrstg.h"
#include "ratio_report.h"
#include "tbs/cr.h"

namespace {

using blob = std::vector<char>;

// Strings of one record live here until it is encoded.
struct record_builder {
    // Holds the characters that the record's char pointers refer to. It must not reallocate while
    // a record is built: short strings keep their text inside the string object, so moving them
    // would leave those pointers dangling.
    std::vector<std::string> texts;
    std::vector<tbs_cr_teskm_obj_desc_t> objs;
    std::vector<tbs_cr_teskm_obj_desc_t*> obj_ptrs;
    std::vector<tbs_cr_fs_predef_t> fs;
    std::vector<tbs_cr_fs_predef_t*> fs_ptrs;
    std::vector<tbs_cr_slinktext_rec_t> links;
    std::vector<tbs_cr_slinktext_rec_t*> link_ptrs;
    std::vector<char*> lines;

    // Returns a pointer that stays good as long as texts neither grows past its reserved capacity
    // nor is destroyed.
    char* keep(std::string s) {
        texts.push_back(std::move(s));
        return texts.back().data();
    }
};

// Fills all 16 bytes at random, so oids are the part of a record that a compressor can hardly
// shrink.
tbs_oid_t random_oid(std::mt19937& rng) {
    tbs_oid_t o;
    for (int i = 0; i < 16; ++i) reinterpret_cast<std::uint8_t*>(&o)[i] = rng() & 0xFF;
    return o;
}

blob encode_record(std::mt19937& rng) {
    static const char* dirs[] = {"/vobs/core/src/", "/vobs/core/include/", "/vobs/net/lib/",
                                 "/vobs/ui/widgets/", "/vobs/tools/build/"};
    record_builder b;
    // Enough that no push_back reallocates: the largest record keeps 7 header texts, 5 command
    // lines, 399 object names, 2 * 44 file texts and 3 links, 502 in all. Raise it when adding
    // texts beyond that.
    b.texts.reserve(2000);
    // Zeroed first, so fields not set below are encoded as zero or null.
    tbs_cr_t cr{};
    cr.time = 1700000000 + static_cast<std::int32_t>(rng() % 100000);
    cr.uid = 1000;
    cr.gid = 100;
    cr.user = b.keep("builder");
    cr.group = b.keep("dev");
    cr.host = b.keep("buildhost07");
    cr.platform = b.keep("x86_64 Linux 6.1");
    cr.dir = b.keep("/vobs/core/src");
    cr.oid = random_oid(rng);
    cr.view_uuid = random_oid(rng);
    cr.view_text = b.keep("buildhost07:/views/nightly.vws");
    cr.tool = b.keep("make");
    // Gives 2 to 5 lines; the counts further down work the same way, with 20 to 399 objects and 5
    // to 44 files.
    const int n_lines = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n_lines; ++i) {
        b.lines.push_back(b.keep("cc -O2 -I/vobs/core/include -DNDEBUG -c obj" +
                                 std::to_string(rng() % 500) + ".c"));
    }
    cr.n_lines = static_cast<std::uint32_t>(b.lines.size());
    cr.lines = b.lines.data();

    const int n_objs = 20 + static_cast<int>(rng() % 380);
    // Sized once before the loop, because obj_ptrs collects addresses of the elements and a later
    // reallocation would invalidate them. fs and links follow the same rule.
    b.objs.resize(n_objs);
    for (int i = 0; i < n_objs; ++i) {
        auto& o = b.objs[i];
        o = {};
        o.oid1 = random_oid(rng);
        o.time = cr.time - static_cast<std::int32_t>(rng() % 1000000);
        o.oid2 = random_oid(rng);
        o.value1 = static_cast<std::uint16_t>(rng() % 40);
        o.result_obj_flags = rng() % 4;
        o.ftype = 1;
        o.mtype = static_cast<std::uint8_t>(rng() % 3);
        o.oid3 = random_oid(rng);
        // Five directories and 3000 file numbers make long shared prefixes and some whole repeats,
        // which gives the compressors matches to find.
        o.name = b.keep(std::string(dirs[rng() % 5]) + "file" + std::to_string(rng() % 3000) +
                        (rng() % 2 ? ".h" : ".c"));
        b.obj_ptrs.push_back(&o);
    }
    cr.n_teskm_objs = static_cast<std::uint32_t>(b.obj_ptrs.size());
    cr.teskm_objs = b.obj_ptrs.data();

    const int n_fs = 5 + static_cast<int>(rng() % 40);
    b.fs.resize(n_fs);
    for (int i = 0; i < n_fs; ++i) {
        auto& f = b.fs[i];
        f = {};
        f.name = b.keep("stdio" + std::to_string(i) + ".h");
        f.path = b.keep("/usr/include/x86_64-linux-gnu/bits/stdio" + std::to_string(i) + ".h");
        f.ftype = 1;
        f.size = rng() % 100000;
        f.time1 = f.time2 = 1690000000;
        b.fs_ptrs.push_back(&f);
    }
    cr.n_fs_predefs = static_cast<std::uint32_t>(b.fs_ptrs.size());
    cr.fs_predefs = b.fs_ptrs.data();

    b.links.resize(3);
    // By reference, since the address of the element itself is stored; a copy would be gone after
    // each pass.
    for (auto& l : b.links) {
        l = {b.keep("../../shared/lib" + std::to_string(rng() % 9)), 1};
        b.link_ptrs.push_back(&l);
    }
    cr.n_slinktexts = 3;
    cr.slinktexts = b.link_ptrs.data();

    XDR x;
    // The encoder follows the pointers in cr, so b has to be alive up to this point. A failure
    // ends the program, as there would be no valid corpus to measure.
    if (xdrstg_create(&x, XDRSTG_ENCODE_SIZE, XDR_ENCODE) != 0 || !xdr_tbs_cr_t(&x, &cr)) {
        std::fprintf(stderr, "record encoding failed\n");
        std::exit(1);
    }
    // Copies only the bytes written so far, as given by XDR_GETPOS, and does so before the destroy
    // call below ends the stream.
    blob out(xdrstg_buffer(&x), xdrstg_buffer(&x) + XDR_GETPOS(&x));
    xdrstg_destroy(&x);
    return out;
}

const std::vector<blob>& corpus() {
    // Encoded once on first use and then shared, so every codec and both directions work on
    // identical bytes.
    static const std::vector<blob> c = [] {
        const char* env = std::getenv("CB_N");
        const int n = env != nullptr ? std::atoi(env) : 200;
        // The fixed seed gives the same random sequence in each run.
        std::mt19937 rng(11);
        std::vector<blob> v;
        for (int i = 0; i < n; ++i) v.push_back(encode_record(rng));
        return v;
    }();
    return c;
}

std::int64_t corpus_bytes() {
    std::int64_t n = 0;
    for (const auto& b : corpus()) n += static_cast<std::int64_t>(b.size());
    return n;
}

// One codec: compress into out, expand out into back; sizes returned.
struct codec {
    virtual ~codec() = default;
    virtual blob compress(const blob& in) const = 0;
    // plain_size is passed in because the zlib and LZ4 calls need an output buffer of known size;
    // the original length is not kept by their compress methods.
    virtual void expand(const blob& packed, std::size_t plain_size, blob* back) const = 0;
};

// The library returns a buffer of its own, which is copied into a blob and released with stg_free.
// That copy is part of the measured time.
struct own_codec final : codec {
    blob compress(const blob& in) const override {
        std::uint32_t n = 0;
        void* p = compress_compress(static_cast<std::uint32_t>(in.size()), in.data(), &n);
        blob out(static_cast<char*>(p), static_cast<char*>(p) + n);
        stg_free(p);
        return out;
    }
    // Ignores the plain size, as the call reports the expanded length through n.
    void expand(const blob& packed, std::size_t, blob* back) const override {
        std::uint32_t n = 0;
        void* p = compress_uncompress(static_cast<std::uint32_t>(packed.size()), packed.data(), &n);
        back->assign(static_cast<char*>(p), static_cast<char*>(p) + n);
        stg_free(p);
    }
};

struct zlib_codec final : codec {
    blob compress(const blob& in) const override {
        // n is both input and output: it enters compress2 as the buffer's capacity, the worst case
        // for this input, and comes back as the compressed size. The resize below cuts the blob to
        // it.
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        blob out(n);
        ::compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                    reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 1);
        out.resize(n);
        return out;
    }
    void expand(const blob& packed, std::size_t plain_size, blob* back) const override {
        back->resize(plain_size);
        uLongf n = static_cast<uLongf>(plain_size);
        ::uncompress(reinterpret_cast<Bytef*>(back->data()), &n,
                     reinterpret_cast<const Bytef*>(packed.data()),
                     static_cast<uLong>(packed.size()));
    }
};

struct lz4_codec final : codec {
    blob compress(const blob& in) const override {
        // With a buffer of this bound LZ4 has room even for data that does not shrink.
        const int bound = LZ4_compressBound(static_cast<int>(in.size()));
        blob out(static_cast<std::size_t>(bound));
        const int n =
            LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), bound);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    void expand(const blob& packed, std::size_t plain_size, blob* back) const override {
        back->resize(plain_size);
        LZ4_decompress_safe(packed.data(), back->data(), static_cast<int>(packed.size()),
                            static_cast<int>(plain_size));
    }
};

// 0 and 1 select the first two codecs and any other number LZ4. The objects have no state, so
// sharing them between benchmarks is harmless.
const codec& pick(int which) {
    static const own_codec own;
    static const zlib_codec zl;
    static const lz4_codec lz;
    if (which == 0) return own;
    if (which == 1) return zl;
    return lz;
}

void BM_compress(benchmark::State& state) {
    const codec& c = pick(static_cast<int>(state.range(0)));
    std::int64_t packed = 0;
    for (auto _ : state) {
        // Reset on each iteration so that it ends as the total of one pass over the corpus. The
        // ratio compares it with one corpus size: 3 MB packed from 10 MB gives 0.3.
        packed = 0;
        for (const auto& rec : corpus()) {
            blob out = c.compress(rec);
            packed += static_cast<std::int64_t>(out.size());
            // Keeps the compiler from dropping a result that is otherwise unused.
            benchmark::DoNotOptimize(out.data());
        }
    }
    // Counts uncompressed bytes, so the rates of codecs with different ratios can be compared.
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(corpus_bytes());
}

void BM_expand(benchmark::State& state) {
    const codec& c = pick(static_cast<int>(state.range(0)));
    std::vector<blob> packed;
    // Compression is done before the timed loop and does not count towards the expansion rate.
    for (const auto& rec : corpus()) packed.push_back(c.compress(rec));
    // Reused for all records; its capacity is kept, so the loop soon stops allocating for it.
    blob back;
    for (auto _ : state) {
        for (std::size_t i = 0; i < packed.size(); ++i) {
            c.expand(packed[i], corpus()[i].size(), &back);
            benchmark::DoNotOptimize(back.data());
        }
    }
    // Every codec must give the records back.
    for (std::size_t i = 0; i < packed.size(); ++i) {
        c.expand(packed[i], corpus()[i].size(), &back);
        // The comparison is kept out of the timed loop. It covers length and content, so it also
        // catches an expansion that failed part of the way.
        if (back != corpus()[i]) state.SkipWithError("expansion differs");
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// 0: this compressor, 1: zlib level 1, 2: LZ4.
BENCHMARK(BM_compress)->ArgName("codec")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// ArgName puts the argument into the name as codec:0, codec:1 and codec:2, the form that main
// looks up.
BENCHMARK(BM_expand)->ArgName("codec")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The first corpus() call is made here, so the records are generated before any benchmark
    // starts its clock.
    std::printf("corpus: %zu encoded records, %lld bytes\n", corpus().size(),
                static_cast<long long>(corpus_bytes()));
    return run_with_ratios(argc, argv, [](const ratio_reporter& r) {
        // The names must match the registered ones exactly, including the codec part; the first is
        // divided by the second as the label says.
        r.ratio("compress: this / zlib-1", "BM_compress/codec:0", "BM_compress/codec:1");
        r.ratio("compress: this / lz4", "BM_compress/codec:0", "BM_compress/codec:2");
        r.ratio("expand: this / zlib-1", "BM_expand/codec:0", "BM_expand/codec:1");
        r.ratio("expand: this / lz4", "BM_expand/codec:0", "BM_expand/codec:2");
    });
}
