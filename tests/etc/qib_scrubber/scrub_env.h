// The qib the scrubber's tests run on: the repository server's tests'
// layout (the example scripts' storage, the example repository loaded with
// dbingest, the identity files), loaded afresh for each test, and its
// replica in the stand-in broker's registry; the program run as a process
// of its own, its output in a file.
//
// Test programs that use it have BROKER_ENV_MAIN().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker_env.h"
#include "programs/qibrpc_server/server_env.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

namespace scrub_test {

using server_test::layout;

// Made once per test program: the layout and the broker with the qib in
// its registry.
const layout& the_layout();

// Loads the example anew into the storage directory (the parameter files
// and program log are removed too).
bool reload(std::string* why);

// An event to add to the loaded qib: on the object of the example's oid
// number, of the kind and operation (by its word), age days old (less a
// minute, so that the age in days is exact), naming the object of the
// second oid number (0: none; -1: a dbid no object has).
struct new_event {
    std::uint32_t obj_oid_n;
    int kind;
    const char* op;
    int age_days;
    int rel_oid_n = 0;
};
// Adds the events in one transaction: their dbids, in order (empty on a
// failure, with the reason).
std::vector<tbs_dbid_t> add_events(const std::vector<new_event>& events, std::string* why);

// The events of the object of the oid number left in the qib.
std::vector<tbs_dbid_t> events_of(std::uint32_t obj_oid_n, std::string* why);
// The number of events the qib holds.
int count_events(std::string* why);

// Marks the qib replicated and gives it operation-log entries and export
// rows of the own replica with the ages in days (less a minute).
bool make_replicated(const std::vector<int>& oplog_ages, const std::vector<int>& export_ages,
                     std::string* why);
// The operation-log entries and the own replica's export rows left.
int count_oplog(std::string* why);
int count_export_rows(std::string* why);

// Locks (or unlocks) the qib's lock area, as an administrator's tool does.
bool set_area_lock(bool lock, std::string* why);

// Names the host of the qib's registry entry (the layout's is
// "localhost"): true when the registry file was written.
bool set_registered_host(const std::string& host);

// Runs qib_scrubber with the arguments and the extra "NAME=value"
// settings; its exit status (-1: it did not end normally), its standard
// output and error in out.
int run(const std::vector<std::string>& args, std::string* out,
        const std::vector<std::string>& env = {});

// The same with a terminal as its standard input, output and error (through
// script(1)); what the terminal showed, or an empty text when there is no
// such program.
int run_on_terminal(const std::vector<std::string>& args, std::string* shown);

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// The storage directory's parameter file and the product's default one.
std::string qib_params();
std::string default_params();
// The program log.
std::string log_path();

// Whether text holds the piece.
inline bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

}  // namespace scrub_test
