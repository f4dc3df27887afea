// Scratch directory trees for the file-layer tests: made under the system's
// temporary directory, removed (with plain system calls) at the end.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// Makes a private directory with mkdtemp and lets a test fill and inspect it through paths
// relative to that root. The constructor makes the root, the helpers all go through path(), and
// the destructor passes over the tree twice to remove it. Parents must be made before their
// children, since dir() and file() create just the last component. scoped_env stands apart from
// the tree: it saves one environment variable, changes it and puts it back when its scope ends.
class scratch_tree {
public:
    scratch_tree() {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t != nullptr && t[0] != '\0' ? t : "/tmp") + "/ks_ft_XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so root_ is copied from tmpl after
        // the call.
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        root_ = tmpl;
    }
    ~scratch_tree() {
        // Make everything writable again so a test's modes never block removal.
        nftw(
            root_.c_str(),
            [](const char* p, const struct stat* sb, int type, FTW*) {
                // Or-ing in owner rwx turns 0555 into 0755, which lets the second pass unlink what
                // is inside.
                if (type == FTW_D || type == FTW_DNR) chmod(p, (sb->st_mode & 07777) | S_IRWXU);
                return 0;
            },
            32, FTW_PHYS);
        // FTW_DEPTH hands over contents before their directory, which must be empty to go;
        // FTW_PHYS keeps links from being followed.
        nftw(
            root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
            32, FTW_DEPTH | FTW_PHYS);
    }
    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const {
        return rel.empty() ? root_ : root_ + "/" + rel;
    }

    void dir(const std::string& rel, mode_t mode = 0755) const {
        ASSERT_EQ(mkdir(path(rel).c_str(), mode), 0) << rel;
    }
    void file(const std::string& rel, const std::string& text = "", mode_t mode = 0644) const {
        std::string p = path(rel);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        // open applies the umask and ignores the mode of an existing file, so the mode is set
        // again.
        chmod(p.c_str(), mode);
    }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
    }
    bool exists(const std::string& rel) const {
        struct stat sb {};
        return lstat(path(rel).c_str(), &sb) == 0;
    }
    std::string read(const std::string& rel) const {
        std::string out;
        if (std::FILE* f = std::fopen(path(rel).c_str(), "rb")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    struct stat status(const std::string& rel) const {
        struct stat sb {};
        lstat(path(rel).c_str(), &sb);
        return sb;
    }

private:
    std::string root_;
};

// Sets an environment variable for one scope and restores it.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // had_ keeps an unset variable apart from one set to an empty value.
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};
