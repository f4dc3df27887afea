// The dump of a qib database as a dump file set, in bounded steps.
//
//     std::uint32_t token = 0;
//     db_dump_open(h, dir, 0, &token);          // in a read transaction on lock area 1
//     int done = 0;
//     while (!done) {
//         char text[1024];
//         int sw = 0;
//         if (db_dump_more(h, token, sizeof text, text, &sw, &done) != 0) break;
//         if (sw) { /* end the area-1 transaction; go on with area 2 or none */ }
//     }
//     db_dump_close(h, &token);                 // always, also after a failed step
//
// A failed step answers 1 after printing its message; the dump cannot go on
// and must be made again.  The files are written under temporary names of
// the dump directory (made exclusively, never through a link planted
// there) and take their names at db_dump_close, only when the dump is done:
// a dump that fails or is closed early removes its temporaries, and a set
// that was in the directory stands.  db_dump_close answers 1 when a file of
// the set did not close cleanly or could not take its name (or the token is
// unknown).
#pragma once

#include <cstdint>

struct db_handle;

int db_dump_open(db_handle* h, const char* dump_dir, int mkreplica, std::uint32_t* token);
int db_dump_more(db_handle* h, std::uint32_t token, int text_size, char* text, int* switch_area,
                 int* done);
int db_dump_close(db_handle* h, std::uint32_t* token);

// The load of a dump file set into a database just created and opened
// without journal, in bounded steps:
//
//     int dumped = 0;
//     std::uint32_t token = 0;
//     db_load_open(h, dir, DB_SCHEMA_80, &dumped, &token);
//     for (int done = 0; !done;) {
//         char text[1024];
//         if (db_load_more(h, token, sizeof text, text, &done) != 0) break;
//         if (text[0] != '\0') puts(text);
//     }
//     db_load_close(h, &token);
//
// A failed step answers 1 after printing the message that names the record
// and its file; the load cannot go on.  The steps write inside
// pseudo-transactions: between them the handle shows an update transaction
// without one of the engine.
int db_load_open(db_handle* h, const char* dir, int target_schema, int* dumped_schema,
                 std::uint32_t* token);
int db_load_more(db_handle* h, std::uint32_t token, int length, char* buffer, int* done);
int db_load_close(db_handle* h, std::uint32_t* token);

// A new database to load into, made so that it cannot open as a database
// before the load is whole: created as db_create_db_schema does but with
// its schema version file under the name `schema_file` from the start, and
// opened without journal by that name.  The loader puts the file in its
// place ("qib_db_schema_version") as its last step.
int db_load_create_db(const char* dir, int schema, const char* schema_file);
int db_load_open_db(const char* dir, const char* schema_file, int intent, int cache_pages,
                    db_handle** out);
