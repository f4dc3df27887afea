// Test support for the files layer: a scratch directory, a task of its own
// per test, a small schema built with the dictionary builder, and helpers
// to read files and catch the engine's message lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbcall.h"
#include "engine/dbd_builder.h"
#include "dio.h"
#include "engine/engine.h"

namespace files_test {

struct scratch_dir {
    std::string path;
    scratch_dir() {
        char tmpl[] = "/tmp/engine_files_XXXXXX";
        char* p = ::mkdtemp(tmpl);
        path = p != nullptr ? p : "";
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A schema of one data file with the system record and two record types, a
// second data file, and one key file:
//   person (10000): id 'i' unique key, name char[20] key with duplicates, age 's'
//   note   (10001, second data file, timestamped): text char[16]
//   set 20000 "people": system -> person, order last
//   set 20001 "notes": person -> note, order first
struct sample_schema {
    dbd::builder b{512};
    int data1, data2, keys, sys, person, note, id, name, age, text, people, notes;
    explicit sample_schema(const std::string& prefix = "s") {
        data1 = b.file(prefix + ".d01", 'd');
        data2 = b.file(prefix + ".d02", 'd');
        keys = b.file(prefix + ".k01", 'k');
        sys = b.system_record(data1);
        person = b.record("person", data1);
        id = b.field(person, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        name = b.field(person, "name", 'c', 20, {.key = 'd', .keyfile = keys, .dims = {20, 0, 0}});
        age = b.field(person, "age", 's');
        note = b.record("note", data2, true);
        text = b.field(note, "text", 'c', 16, {.dims = {16, 0, 0}});
        people = b.set("people", 'l', sys);
        b.member(people, person);
        notes = b.set("notes", 'f', person);
        b.member(notes, note);
    }
};

// Every test gets a task of its own, working in a scratch directory.
class files_fixture : public ::testing::Test {
protected:
    scratch_dir dir;
    TASK task{};

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(dt_opentask(&task), 0);
        ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &task), 0);
        ASSERT_EQ(dt_dbuserid("files_test", &task), 0);
    }
    void TearDown() override {
        dt_close(&task);
        dt_closetask(&task);
    }

    std::string path(const std::string& rel) const { return dir.path + "/" + rel; }

    void write_dict(const dbd::builder& b, const std::string& name) {
        std::filesystem::create_directories(
            std::filesystem::path(path(name + ".dbd")).parent_path());
        ASSERT_EQ(b.write(path(name + ".dbd")), 0);
    }

    // Writes the dictionary, opens it in mode "c" and creates its files.
    void open_fresh(const dbd::builder& b, const std::string& name) {
        write_dict(b, name);
        ASSERT_EQ(dt_open(name.c_str(), "c", &task), 0);
        ASSERT_EQ(dt_initialize(&task, CURR_DB), 0);
    }
};

}  // namespace files_test
