// The two type managers that come working with the system, one program
// run under every operation's name in each manager's folder
// ("<mgrs>/<manager>/<operation>", a link to this program): the manager and
// the operation are read from the pathname the runner started.
//
//   whole_copy       each version's data whole in a container of its own:
//                    the container is the cleartext (construct_version and
//                    get_cont_info answer 101); compare through diff.
//   text_file_delta  every version of an element in one container, after an
//                    index line each: compare through diff, merge through
//                    diff3.
//
// A text_file_delta container:
//   "text_file_delta 1\n", then for each version
//   "v <version oid> <bytes in decimal>\n" and that many bytes of data.
#include <fcntl.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_use_source = 101;
constexpr int exit_written = 102;
constexpr int exit_none = 102;
constexpr int exit_replaced = 103;
constexpr int exit_identical = 0x80;
// merge: conflicts left for the user.
constexpr int exit_unfinished = 3;

constexpr const char* magic = "text_file_delta 1";

struct entry {
    std::string oid;
    std::string data;
};

// The operation's own path, as its messages name it.
const char* program = "typemgr_ops";

// A failed system call on the file: its name and the system's reason.
void report(const std::string& path) {
    std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), std::strerror(errno));
}

// The whole file in one read of its size (a container holds a version's
// data whole: growing the string a character at a time costs several
// times the copy).
bool slurp(const std::string& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report(path);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    out->clear();
    if (ok) out->resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    char more[4096];
    while (ok) {
        // Past the size: a file that grew since the fstat is read to its end.
        const bool past = at == out->size();
        const ssize_t n = past ? ::read(fd, more, sizeof more)
                               : ::read(fd, out->data() + at, out->size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            if (!ok) report(path);
            break;
        }
        if (past) out->append(more, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out->resize(at);
    return ok;
}

// A version's index line, its newline taken off: "v <oid> <bytes>".
bool parse_head(const std::string& line, std::string* oid, unsigned long long* size) {
    std::istringstream head(line);
    std::string kind;
    return static_cast<bool>(head >> kind >> *oid >> *size) && kind == "v";
}

// The container's versions; an empty file holds none.  false when it is no
// container of this manager's.
bool read_container(const std::string& path, std::vector<entry>* out) {
    std::string text;
    if (!slurp(path, &text)) return false;
    out->clear();
    if (text.empty()) return true;
    std::size_t at = text.find('\n');
    if (at == std::string::npos || text.compare(0, at, magic) != 0) {
        std::fprintf(stderr, "%s: %s: not a text_file_delta container\n", program, path.c_str());
        return false;
    }
    ++at;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        std::string oid;
        unsigned long long size = 0;
        if (!parse_head(text.substr(at, nl - at), &oid, &size)) return false;
        at = nl + 1;
        if (size > text.size() - at) return false;
        out->push_back({oid, text.substr(at, static_cast<std::size_t>(size))});
        at += static_cast<std::size_t>(size);
    }
    return true;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) report(path);
    return static_cast<bool>(out);
}

// The bytes of the file from the offset into the output, by the kernel
// where it can (the data need not pass through this process).
bool copy_range(int in, off_t at, unsigned long long size, int out) {
    bool kernel = true;
    std::vector<char> buf;
    while (size > 0) {
        const std::size_t step = size > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(size);
        ssize_t n = -1;
        if (kernel) {
            off_t from = at;
            n = ::copy_file_range(in, &from, out, nullptr, step, 0);
            if (n < 0 && errno != EINTR) {
                kernel = false;  // another file system, or no such call here
                continue;
            }
        } else {
            if (buf.empty()) buf.resize(1u << 20);
            n = ::pread(in, buf.data(), std::min(step, buf.size()), at);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the container is shorter than its index says
        at += n;
        size -= static_cast<unsigned long long>(n);
    }
    return true;
}

// construct_version: the version's data out of the container into the
// target, the index lines read and the other versions skipped, so that a
// large version is not read into memory.  exit_written, or exit_failed when
// the container is no container of this manager's or lacks the version.
int construct_version(const std::string& cont, const std::string& target, const std::string& oid) {
    std::FILE* in = std::fopen(cont.c_str(), "rbe");
    if (in == nullptr) {
        report(cont);
        return exit_failed;
    }
    int rc = exit_failed;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t len = ::getline(&line, &cap, in);
    bool ok = len > 0 && std::string(line, static_cast<std::size_t>(len)) == std::string(magic) + "\n";
    while (ok && (len = ::getline(&line, &cap, in)) > 0) {
        std::string v;
        unsigned long long size = 0;
        if (line[len - 1] != '\n' ||
            !parse_head(std::string(line, static_cast<std::size_t>(len - 1)), &v, &size))
            break;
        const off_t at = ::ftello(in);
        if (v == oid) {
            const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (out < 0) {
                report(target);
                break;
            }
            const bool copied = copy_range(::fileno(in), at, size, out);
            if (::close(out) == 0 && copied) rc = exit_written;
            break;
        }
        if (size > static_cast<unsigned long long>(std::numeric_limits<off_t>::max() - at) ||
            ::fseeko(in, at + static_cast<off_t>(size), SEEK_SET) != 0)
            break;
    }
    std::free(line);
    std::fclose(in);
    return rc;
}

bool write_container(const std::string& path, const std::vector<entry>& entries) {
    std::string text = std::string(magic) + "\n";
    for (const entry& e : entries)
        text += "v " + e.oid + " " + std::to_string(e.data.size()) + "\n" + e.data;
    return write_file(path, text);
}

// Runs a program of the path (no shell), its output into out_path when
// given; its exit status, or -1.
int spawn(const std::vector<std::string>& args, const char* out_path) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_path != nullptr)
        posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The operands of compare and merge: what is left when the options (and
// the values of those that take one) are taken out.
struct operands {
    std::string base, out;
    std::vector<std::string> files;
};
operands split(int argc, char** argv) {
    operands o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = a == "-fname" || a == "-columns" || a == "-base" || a == "-out";
        if (has_value && i + 1 < argc) {
            if (a == "-base") o.base = argv[i + 1];
            if (a == "-out") o.out = argv[i + 1];
            ++i;
        } else if (a.empty() || a[0] != '-') {
            o.files.push_back(a);
        }
    }
    return o;
}

int compare(int argc, char** argv) {
    const operands o = split(argc, argv);
    if (o.files.size() != 2) return exit_failed + 1;
    const int rc = spawn({"diff", "--", o.files[0], o.files[1]}, nullptr);
    return rc == 0 || rc == 1 ? rc : exit_failed + 1;
}

int merge(int argc, char** argv) {
    const operands o = split(argc, argv);
    if (o.out.empty() || o.base.empty() || o.files.size() != 2) return exit_failed;
    const int rc = spawn({"diff3", "-m", "--", o.files[0], o.base, o.files[1]}, o.out.c_str());
    if (rc == 0) return exit_ok;
    return rc == 1 ? exit_unfinished : exit_failed;
}

int text_file_delta(const std::string& op, int argc, char** argv) {
    const auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    if (op == "compare" || op == "xcompare") return compare(argc, argv);
    if (op == "merge" || op == "xmerge") return merge(argc, argv);
    if (op == "create_element") {
        // flags, element, oid, naming oid, output
        return argc == 6 && write_container(arg(5), {}) ? exit_replaced : exit_failed;
    }
    if (op == "create_branch") return exit_none;  // the branch shares the container
    if (op == "create_version" || op == "create_version64") {
        // flags, oid 1 (the predecessor), oid 2 (the new version), number,
        // output, oid 3, oid 4, number, predecessor's container, data
        if (argc != 11) return exit_failed;
        std::vector<entry> entries;
        std::string data;
        if (!read_container(arg(9), &entries) || !slurp(arg(10), &data)) return exit_failed;
        // The data of the version in oid 1, when the container holds it.
        bool same = false;
        for (const entry& e : entries) same = same || (e.oid == arg(2) && e.data == data);
        entries.push_back({arg(3), data});
        if (!write_container(arg(5), entries)) return exit_failed;
        return same ? exit_identical | exit_replaced : exit_replaced;
    }
    if (op == "construct_version") {
        return argc == 4 ? construct_version(arg(1), arg(2), arg(3)) : exit_failed;
    }
    if (op == "delete_branches_versions") {
        std::vector<entry> entries, kept;
        if (argc < 4 || !read_container(arg(1), &entries)) return exit_failed;
        std::vector<std::string> gone;
        bool versions = false;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "-versions")
                versions = true;
            else if (versions)
                gone.push_back(a);
        }
        for (const entry& e : entries) {
            bool drop = false;
            for (const std::string& g : gone) drop = drop || g == e.oid;
            if (!drop) kept.push_back(e);
        }
        return write_container(arg(2), kept) ? exit_replaced : exit_failed;
    }
    if (op == "get_cont_info") {
        std::vector<entry> entries;
        if (argc != 3 || !read_container(arg(1), &entries)) return exit_failed;
        std::string text;
        for (const entry& e : entries) text += "v " + e.oid + " NIL NIL NIL\n";
        return write_file(arg(2), text) ? exit_ok : exit_failed;
    }
    if (op == "annotate") {
        int i = 1;
        if (arg(i) == "-all") ++i;
        std::vector<entry> entries;
        if (argc != i + 3 || !read_container(arg(i), &entries)) return exit_failed;
        // Each line of the version, after the version that brought it.
        for (const entry& e : entries) {
            if (e.oid != arg(i + 2)) continue;
            std::string text, line;
            std::istringstream in(e.data);
            while (std::getline(in, line)) text += e.oid + " | " + line + "\n";
            return write_file(arg(i + 1), text) ? exit_ok : exit_failed;
        }
        return exit_failed;
    }
    return exit_failed;
}

int whole_copy(const std::string& op, int argc, char** argv) {
    if (op == "construct_version" || op == "get_cont_info") return exit_use_source;
    if (op == "compare" || op == "xcompare") return compare(argc, argv);
    return exit_failed;
}

}  // namespace

int main(int argc, char** argv) {
    // "<mgrs>/<manager>/<operation>" as the runner started it.
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    const std::string path = started != nullptr ? started : "";
    if (!path.empty()) program = started;
    const std::size_t op_at = path.rfind('/');
    if (op_at == std::string::npos || op_at == 0) return exit_failed;
    const std::size_t mgr_at = path.rfind('/', op_at - 1);
    const std::string op = path.substr(op_at + 1);
    const std::string mgr = path.substr(mgr_at == std::string::npos ? 0 : mgr_at + 1,
                                        op_at - (mgr_at == std::string::npos ? 0 : mgr_at + 1));
    if (mgr == "text_file_delta") return text_file_delta(op, argc, argv);
    if (mgr == "whole_copy") return whole_copy(op, argc, argv);
    std::fprintf(stderr, "%s: no such type manager: %s\n", argv[0], mgr.c_str());
    return exit_failed;
}
