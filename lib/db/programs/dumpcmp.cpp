// dumpcmp: compares two dump file sets.
//
//     dumpcmp [-reload] first_dump_dir second_dump_dir
//
// Compares the sets record by record, in order, with the string ids of both
// sets read as their texts: equal sets (byte-identical ones among them) are
// equal.  With -reload the second set must be what loading the first set
// with dbingest and dumping the new database with dbexport gives: the same
// but for the generation number of the sequence-state record, which every
// load makes one higher and which must be exactly one higher in the second
// set.  Prints each difference (at most MAX_DIFFERENCES) and a verdict on
// standard output.
//
// Exit status: 0 equal, 1 different, 2 usage error, a directory that holds
// no dump file set, or a file of a set that cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "db/db_dump_compare.h"

namespace {

constexpr int EXIT_EQUAL = 0;
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;
constexpr int MAX_DIFFERENCES = 20;

// The files a set cannot be without: the records begin in pass 1 and their
// strings are in the string file.
const char* const REQUIRED_FILES[] = {"pass1_dump_file", "string_dump_file"};

// Every file of a set the comparison reads.
const char* const SET_FILES[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file",
                                 "string_dump_file"};

bool is_required(const char* file) {
    for (const char* r : REQUIRED_FILES) {
        if (std::strcmp(r, file) == 0) return true;
    }
    return false;
}

// Whether the file of the set can be read as the comparison reads it: a
// file that is there but will not open (no permission) would otherwise
// compare as an empty one, and two sets nobody could read as equal.
// False after the message naming the file and the system's reason.
bool check_file(const char* prog, const std::string& dir, const char* file) {
    const std::string path = dir + "/" + file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (!is_required(file)) return true;
        std::fprintf(stderr, "%s: '%s' holds no dump file set: %s is missing\n", prog,
                     dir.c_str(), file);
        return false;
    }
    int err = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        if (::fstat(fd, &st) != 0) err = errno;
        else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
    }
    if (err == 0) return true;
    std::fprintf(stderr, "%s: Cannot read \"%s\": %s\n", prog, path.c_str(),
                 err == EINVAL ? "Not a regular file" : std::strerror(err));
    return false;
}

// The generation number of the set's sequence-state record (kind 15, the
// first field), false when the set has none that reads.
bool generation_of(const std::string& dir, std::uint32_t* generation) {
    for (const std::string& rec : db_dump_compare_records(dir, "pass1_dump_file")) {
        if (rec.rfind("[ f ", 0) != 0) continue;
        const char* field = rec.c_str() + 4;
        char* end = nullptr;
        const unsigned long v = std::strtoul(field, &end, 16);
        if (end == field || *end != ' ' || v > UINT32_MAX) return false;
        *generation = static_cast<std::uint32_t>(v);
        return true;
    }
    return false;
}

int usage(const char* prog) {
    std::fprintf(stderr,
                 "Usage: %s [-reload] first_dump_dir second_dump_dir\n"
                 "Compares two dump file sets record by record, string ids read as their "
                 "texts.\n"
                 "With -reload, the second set must be a load and export of the first: its "
                 "generation number one higher.\n",
                 prog);
    return EXIT_TROUBLE;
}

// The generation rule of -reload: a line of its own, true when it holds.
bool reload_generation(const std::string& first, const std::string& second) {
    std::uint32_t gen_first = 0, gen_second = 0;
    const bool has_first = generation_of(first, &gen_first);
    const bool has_second = generation_of(second, &gen_second);
    if (!has_first || !has_second) {
        std::printf("pass1_dump_file: the %s set has no sequence-state record\n",
                    has_first ? "second" : "first");
        return false;
    }
    if (gen_first == UINT32_MAX) {
        // A load refuses to raise the number past its 32 bits.
        std::printf("pass1_dump_file: generation number %x in the first set: no load raises it\n",
                    gen_first);
        return false;
    }
    if (gen_second != gen_first + 1) {
        // A load stores the dumped number + 1, so nothing else can come
        // out of one load of the first set.
        std::printf("pass1_dump_file: generation number %x in the second set, %x in the first: "
                    "a load of the first set gives %x\n",
                    gen_second, gen_first, gen_first + 1);
        return false;
    }
    std::printf("Generation number %x, then %x: one higher, as a load makes it\n", gen_first,
                gen_second);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* prog = argv[0];
    int at = 1;
    const bool reload = argc > 1 && std::strcmp(argv[1], "-reload") == 0;
    if (reload) ++at;
    if (argc - at != 2 || argv[at][0] == '-' || argv[at + 1][0] == '-') return usage(prog);
    const std::string first = argv[at];
    const std::string second = argv[at + 1];
    for (const std::string& dir : {first, second}) {
        for (const char* file : SET_FILES) {
            if (!check_file(prog, dir, file)) return EXIT_TROUBLE;
        }
    }

    std::printf("Comparing the dump file sets\n  %s\n  %s\n", first.c_str(), second.c_str());
    bool equal = !reload || reload_generation(first, second);

    db_dump_compare_options options;
    options.ignore_generation = reload;
    options.max_differences = MAX_DIFFERENCES;
    const std::string differences = db_dump_compare(first, second, options);
    if (!differences.empty()) {
        std::fputs(differences.c_str(), stdout);
        std::size_t lines = 0;
        for (char c : differences) lines += c == '\n' ? 1 : 0;
        if (lines >= MAX_DIFFERENCES)
            std::printf("(only the first %d differences)\n", MAX_DIFFERENCES);
        equal = false;
        if (!reload) {
            std::uint32_t a = 0, b = 0;
            if (generation_of(first, &a) && generation_of(second, &b) && a != b) {
                std::printf("(the generation numbers differ, %x and %x: a set loaded and "
                            "exported again is one higher; compare such sets with -reload)\n",
                            a, b);
            }
        }
    }
    if (!equal) {
        std::printf("The dump file sets differ.\n");
        return EXIT_DIFFERENT;
    }
    std::printf("The dump file sets are equal.\n");
    return EXIT_EQUAL;
}
