// The stand-in's switches, what the view keeps, and its call log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "lorvex.h"

namespace lorvex {

// Keeps the server's settings and state in memory and moves them to and from text files in the
// folder named by stg, which must be set before a path is built. read_options and load_state parse
// lines that start with a keyword, and save_state writes the lines load_state understands, so a
// change to one must be matched in the other. Replacing a file goes through write_stg_text, which
// swaps in a finished copy by rename, while log_call appends directly to its own file. Paths used
// as keys are first brought to one spelling by canonical_path.
std::string stg;
tbs_uuid_t view_uuid{};
options_t opts;
state_t state;

std::string stg_file(const char* name) {
    return stg + "/" + name;
}

std::uint32_t number(const std::string& w) {
    // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8.
    // A word without digits gives 0.
    return static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 0));
}

// True only when a regular file was read to its end. The text is emptied at the start and again on
// failure, so a caller that ignores the result sees an empty text, not half a file.
bool read_stg_text(const std::string& path, std::string* text, struct stat* sb) {
    text->clear();
    // Non-blocking: a fifo planted under the name must not hang the server.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The check is made on the open descriptor, so it describes the very file that is read below,
    // even if the name is changed meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) text->clear();
    if (ok && sb != nullptr) *sb = st;
    return ok;
}

tbs_status_t sync_folder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tbs_errno2status(errno);
    // The error number is taken before close, which may overwrite errno.
    const int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e == 0 ? TBS_STATUS_OK : tbs_errno2status(e);
}

// Returns OK once the text is written, forced, renamed into place and the folder forced. A failure
// up to the rename removes the temporary file and leaves the old file alone; a failure of the
// final folder sync comes when the path already names the new text.
tbs_status_t write_stg_text(const std::string& path, const std::string& text) {
    const std::size_t slash = path.find_last_of('/');
    // The slash is kept so that a file in the root works: "/x" gives "/", where cutting before the
    // slash would give an empty name.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // One server writes the storage, one file at a time: a fixed name
    // beside the file, made anew and never through a link.
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return tbs_errno2status(errno);
    int e = 0;
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from done. A result of 0 is
    // turned into EIO, otherwise the loop could spin without progress.
    while (e == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) e = n < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(n);
    }
    // The bytes are forced before the rename; in the other order a crash could leave the final
    // name on a file whose contents never reached the disk.
    if (e == 0 && ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        return tbs_errno2status(e);
    }
    // The rename lasts only once the folder is forced.
    return sync_folder(dir);
}

// Splits at "/" and joins the parts again, dropping empty ones and ".": "/a//./b/" becomes "a/b".
// A ".." is kept as it stands, and null gives an empty string.
std::string canonical_path(const char* pname) {
    std::string out;
    std::string part;
    for (const char* p = pname != nullptr ? pname : "";; ++p) {
        // The terminating zero counts as a separator too, so the last part is added before the
        // loop ends.
        if (*p == '/' || *p == '\0') {
            if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    return out;
}

// One spelling for each load path, so that lookups and stored entries meet: "./a/" with "b" gives
// "a/b". A path with no parts left becomes ".", so a key is not empty.
std::string load_key(const char* dir, const char* name) {
    std::string path = dir != nullptr ? dir : "";
    if (name != nullptr) path += std::string("/") + name;
    const std::string key = canonical_path(path.c_str());
    return key.empty() ? "." : key;
}

// A missing or unreadable file gives an empty text and so changes nothing. Repeated "missing",
// "silent" and "reset" lines add to their sets, whereas a later "level" replaces the earlier one.
void read_options() {
    std::string text;
    read_stg_text(stg_file("lorvex_options"), &text);
    std::istringstream f(text);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string key, arg;
        in >> key >> arg;
        if (key == "level") opts.level = number(arg);
        // The flag is set only if the text parses, and a later malformed "uuid" line clears it
        // again.
        if (key == "uuid") opts.other_uuid = tbs_str_to_uuid(arg.c_str(), &opts.uuid) == TBS_STATUS_OK;
        if (key == "missing") opts.missing.insert(number(arg));
        if (key == "silent") opts.silent.insert(arg.empty() ? 0 : number(arg));
        if (key == "reset") opts.reset.insert(number(arg));
        if (key == "count_off") opts.count_off = true;
        if (key == "automatic") opts.automatic = true;
    }
}

std::string text_of(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf);
}

namespace {

// A pathname as one word of the state file: bytes up to the blank, "%",
// and those from 0x7f on as "%xx".
std::string escaped(const std::string& s) {
    std::string out;
    char buf[4];
    // Taken as unsigned, bytes from 0x80 on compare above 0x7f and print as two digits; a negative
    // char would be widened and overflow the two places. A blank becomes "%20" and "%" itself
    // "%25".
    for (const unsigned char c : s) {
        if (c <= 0x20 || c == '%' || c >= 0x7f) {
            std::snprintf(buf, sizeof buf, "%%%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescaped(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present: "a%20" ends in a blank, while a "%" with fewer than two
        // characters after it is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Adds to what state already holds: the work, hlink and scope entries are appended, so loading
// twice into the same state would double them. Lines with an unknown keyword are skipped, and the
// order of different keywords does not matter.
void load_state() {
    std::string text;
    read_stg_text(stg_file("lorvex_state"), &text);
    std::istringstream f(text);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "prop") {
            std::int32_t p = 0;
            std::uint32_t v = 0;
            in >> p >> v;
            state.props[p] = v;
        } else if (key == "text_mode") {
            in >> state.text_mode;
        } else if (key == "next_session") {
            in >> state.next_session;
        } else if (key == "session") {
            std::uint32_t s = 0;
            in >> s;
            state.sessions.insert(s);
        } else if (key == "values") {
            // One line carries the whole list, so it replaces the earlier values instead of adding
            // to them.
            state.values.clear();
            std::uint32_t w = 0;
            while (in >> w) state.values.push_back(w);
        } else if (key == "work" || key == "hlink") {
            std::string u;
            in >> u;
            (key == "work" ? state.work : state.hlink).push_back(u);
        } else if (key == "load") {
            std::string p;
            load_rec_t r;
            // The last field, gen, is read outside the condition, so a line that ends after kind
            // still yields a record.
            if (in >> p >> r.oid >> r.size >> r.time >> r.cksum >> r.kind) {
                in >> r.gen;
                state.loads[load_key(unescaped(p).c_str())] = r;
            }
        } else if (key == "scope") {
            std::string p;
            scope_rec_t r;
            if (in >> p >> r.uuid1 >> r.uuid2 >> r.word1 >> r.word2) {
                r.pname = unescaped(p);
                state.scopes.push_back(r);
            }
        } else if (key == "load_session") {
            int open = 0;
            in >> open >> state.load_flags;
            state.load_session = open != 0;
        } else if (key == "updates") {
            std::string n1, n2, spec;
            if (in >> state.load_gen >> state.updates_done >> state.begun_at >> state.ended_at >>
                n1 >> n2 >> spec) {
                // A word read with >> has at least one character, so substr(1) cannot throw. It
                // drops the leading "=": "=" gives an empty name and "=a%20b" gives "a b".
                state.session_name1 = unescaped(n1.substr(1));
                state.session_name2 = unescaped(n2.substr(1));
                state.spec_at_end = unescaped(spec.substr(1));
            }
        } else if (key == "whiteout") {
            std::string p;
            if (in >> p) state.whiteouts.insert(unescaped(p));
        } else if (key == "qib_path") {
            std::string u, host, path;
            in >> u >> host >> path;
            state.qib_paths[u] = {host, path};
        }
    }
}

// The whole state under a temporary name, forced, then renamed over the
// old one: a server killed midway leaves the previous state whole.  false
// when the new state could not be kept (the old one stands).
bool save_state() {
    // The full text is built in memory first, so the file is written in one go. Pathnames pass
    // through escaped because load_state splits at blanks and a raw blank or newline would shift
    // the fields.
    std::ostringstream out;
    for (const auto& [p, v] : state.props) out << "prop " << p << " " << v << "\n";
    out << "text_mode " << state.text_mode << "\n";
    out << "next_session " << state.next_session << "\n";
    for (std::uint32_t s : state.sessions) out << "session " << s << "\n";
    out << "values";
    for (std::uint32_t w : state.values) out << " " << w;
    out << "\n";
    for (const std::string& u : state.work) out << "work " << u << "\n";
    for (const std::string& u : state.hlink) out << "hlink " << u << "\n";
    for (const auto& [u, hp] : state.qib_paths)
        out << "qib_path " << u << " " << hp.first << " " << hp.second << "\n";
    for (const auto& [p, r] : state.loads)
        out << "load " << escaped(p) << " " << r.oid << " " << r.size << " " << r.time << " "
            << r.cksum << " " << r.kind << " " << r.gen << "\n";
    for (const scope_rec_t& r : state.scopes)
        out << "scope " << escaped(r.pname) << " " << r.uuid1 << " " << r.uuid2 << " " << r.word1
            << " " << r.word2 << "\n";
    // The texts after a "=" so that an empty one is still a word.
    out << "updates " << state.load_gen << " " << state.updates_done << " " << state.begun_at
        << " " << state.ended_at << " =" << escaped(state.session_name1) << " ="
        << escaped(state.session_name2) << " =" << escaped(state.spec_at_end) << "\n";
    for (const std::string& p : state.whiteouts) out << "whiteout " << escaped(p) << "\n";
    out << "load_session " << (state.load_session ? 1 : 0) << " " << state.load_flags << "\n";
    const tbs_status_t st = write_stg_text(stg_file("lorvex_state"), out.str());
    if (st != TBS_STATUS_OK) {
        std::fprintf(stderr, "lorvex: %s: %s\n", stg_file("lorvex_state").c_str(),
                     tbs_strerror(st));
        return false;
    }
    return true;
}

// Appends one line per call: the procedure alone without a header, otherwise also the xid and two
// handle words. A log that cannot be opened is ignored, so logging does not stop the call.
void log_call(std::uint32_t proc, const view_hdr_req_t* hdr) {
    const int fd = ::open(stg_file("lorvex_calls").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[64];
    // Four numbers of up to ten digits, three blanks and the newline make 44 characters, which fit
    // in the 64.
    const int n = hdr != nullptr ? std::snprintf(text, sizeof text, "%u %u %u %u\n", proc, hdr->xid,
                                                 hdr->bhandle.words[0], hdr->bhandle.words[1])
                                 : std::snprintf(text, sizeof text, "%u\n", proc);
    const std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (::write(fd, line.data(), line.size()) < 0) std::perror("lorvex: lorvex_calls");
    ::close(fd);
}

}  // namespace lorvex
