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
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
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

// A version in a container: its data lies in the container's text (or in
// a file read beside it), which outlives the entry.
struct entry {
    std::string oid;
    std::string_view data;
};

// A whole file in one read of its size (and one more to see its end).
bool slurp(const std::string& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    out->clear();
    if (ok) out->resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    std::size_t at = 0;
    while (ok) {
        if (at == out->size()) out->resize(out->size() * 2);
        const ssize_t n = ::read(fd, out->data() + at, out->size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out->resize(at);
    return ok;
}

// A file mapped for reading, its bytes in place.
class mapped {
public:
    mapped() = default;
    mapped(const mapped&) = delete;
    mapped& operator=(const mapped&) = delete;
    ~mapped() {
        if (addr_ != nullptr) ::munmap(addr_, size_);
    }
    bool open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok && st.st_size > 0) {
            size_ = static_cast<std::size_t>(st.st_size);
            void* a = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            ok = a != MAP_FAILED;
            addr_ = ok ? a : nullptr;
            if (!ok) size_ = 0;
        }
        ::close(fd);
        return ok;
    }
    std::string_view bytes() const {
        return addr_ != nullptr ? std::string_view(static_cast<const char*>(addr_), size_)
                                : std::string_view();
    }

private:
    void* addr_ = nullptr;
    std::size_t size_ = 0;
};

struct container {
    mapped text;
    std::vector<entry> entries;
};

// The container's versions; an empty file holds none.  false when it is no
// container of this manager's.
bool read_container(const std::string& path, container* c) {
    if (!c->text.open(path)) return false;
    c->entries.clear();
    const std::string_view text = c->text.bytes();
    if (text.empty()) return true;
    std::size_t at = text.find('\n');
    if (at == std::string_view::npos || text.substr(0, at) != magic) return false;
    ++at;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return false;
        std::istringstream head(std::string(text.substr(at, nl - at)));
        std::string kind, oid;
        unsigned long long size = 0;
        if (!(head >> kind >> oid >> size) || kind != "v") return false;
        at = nl + 1;
        if (size > text.size() - at) return false;
        c->entries.push_back({oid, text.substr(at, static_cast<std::size_t>(size))});
        at += static_cast<std::size_t>(size);
    }
    return true;
}

// The pieces written in order into the file, made anew.
bool write_pieces(const std::string& path, const std::vector<std::string_view>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (std::string_view p : pieces) {
        while (ok && !p.empty()) {
            const ssize_t n = ::write(fd, p.data(), p.size());
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) p.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return ::close(fd) == 0 && ok;
}

bool write_file(const std::string& path, std::string_view bytes) {
    return write_pieces(path, {bytes});
}

bool write_container(const std::string& path, const std::vector<entry>& entries) {
    std::vector<std::string> heads;
    heads.reserve(entries.size());
    std::vector<std::string_view> pieces;
    const std::string first = std::string(magic) + "\n";
    pieces.push_back(first);
    for (const entry& e : entries) {
        heads.push_back("v " + e.oid + " " + std::to_string(e.data.size()) + "\n");
        pieces.push_back(heads.back());
        pieces.push_back(e.data);
    }
    return write_pieces(path, pieces);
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
        container c;
        std::vector<entry>& entries = c.entries;
        std::string data;
        if (!read_container(arg(9), &c) || !slurp(arg(10), &data)) return exit_failed;
        // The data of the version in oid 1, when the container holds it.
        bool same = false;
        for (const entry& e : entries) same = same || (e.oid == arg(2) && e.data == data);
        entries.push_back({arg(3), data});
        if (!write_container(arg(5), entries)) return exit_failed;
        return same ? exit_identical | exit_replaced : exit_replaced;
    }
    if (op == "construct_version") {
        container c;
        if (argc != 4 || !read_container(arg(1), &c)) return exit_failed;
        for (const entry& e : c.entries)
            if (e.oid == arg(3)) return write_file(arg(2), e.data) ? exit_written : exit_failed;
        return exit_failed;
    }
    if (op == "delete_branches_versions") {
        container c;
        std::vector<entry> kept;
        if (argc < 4 || !read_container(arg(1), &c)) return exit_failed;
        std::vector<std::string> gone;
        bool versions = false;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "-versions")
                versions = true;
            else if (versions)
                gone.push_back(a);
        }
        for (const entry& e : c.entries) {
            bool drop = false;
            for (const std::string& g : gone) drop = drop || g == e.oid;
            if (!drop) kept.push_back(e);
        }
        return write_container(arg(2), kept) ? exit_replaced : exit_failed;
    }
    if (op == "get_cont_info") {
        container c;
        if (argc != 3 || !read_container(arg(1), &c)) return exit_failed;
        std::string text;
        for (const entry& e : c.entries) text += "v " + e.oid + " NIL NIL NIL\n";
        return write_file(arg(2), text) ? exit_ok : exit_failed;
    }
    if (op == "annotate") {
        int i = 1;
        if (arg(i) == "-all") ++i;
        container c;
        if (argc != i + 3 || !read_container(arg(i), &c)) return exit_failed;
        // Each line of the version, after the version that brought it.
        for (const entry& e : c.entries) {
            if (e.oid != arg(i + 2)) continue;
            std::string text, line;
            std::istringstream in{std::string(e.data)};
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
