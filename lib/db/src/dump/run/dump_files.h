// The files of a dump file set while a dump writes them.
//
// A dump never opens a file of the set by its own name: each file is
// created under a temporary name of the dump directory, exclusively and
// without following a link ("pass1_dump_file.new-XXXXXX"), so that no name
// planted in the directory is ever opened for writing and an older set in
// the directory stands until the new one is whole.  Only when the dump is
// complete and every file is on the disk does each temporary take its
// file's name (a rename over the old file), and the directory is synced; a
// dump that fails or is closed early removes its temporaries instead.
#pragma once

#include <cstdio>
#include <string>

struct db_dump_state;

// The files of a set, in the order of db_dump_state::temp_path.
enum db_dump_file : int {
    DB_DUMP_PASS1 = 0,
    DB_DUMP_PASS2 = 1,
    DB_DUMP_PASS3 = 2,
    DB_DUMP_STRINGS = 3,
    DB_DUMP_FILE_COUNT = 4,
};

// The file's own name ("pass1_dump_file" ...).
const char* db__dump_file_name(int which);
// The file's path in the dump directory, as the messages name it.
std::string db__dump_file_path(const db_dump_state* d, int which);

// Whether every file the dump will write can take its name in the end: a
// directory standing in a file's name is reported (message 18 with the
// path) before anything is written.  True when all can.
bool db__dump_check_names(const db_dump_state* d);

// Creates the file's temporary and opens it with the stdio mode ("w" or
// "w+"); null after message 18 with the file's path and the system's reason.
std::FILE* db__dump_create_file(db_dump_state* d, int which, const char* mode);

// After the files are closed: with `keep` every temporary takes its file's
// name (and a pass 3 that an older set left beside a set without one is
// removed), else every temporary is removed.  What the system would refuse
// for certain (a directory in a file's name, another user's file in a
// sticky folder) is looked for before the first rename, and then nothing
// is renamed.  0, or 1 after the message of a rename or removal that
// failed or would fail.
int db__dump_finish_files(db_dump_state* d, bool keep);
