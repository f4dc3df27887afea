// A test's own product and host layout and a real qib database in it, with
// the public faces alone: the object database's (db/*.h), the record
// engine's for the consistency check, and the base libraries'.  A test
// built on it shows that the object database can be used from its face.
//
//     pub_test::environment env;
//     pub_test::qib q{env, DB_SCHEMA_80};   // created and opened
//     db_obj_create(q.h, ...);
//     EXPECT_EQ(q.check(), "");             // the engine's check, the handle open again
#pragma once

#include <string>

#include "db/db.h"

namespace pub_test {

// A product directory with the built dictionary templates and a host data
// directory, named in the process's environment while the object lives.
class environment {
public:
    environment();
    ~environment();
    environment(const environment&) = delete;
    environment& operator=(const environment&) = delete;

    std::string root;
    std::string product;
    std::string hostdata;

private:
    const char* candidates_[1];
    std::string saved_home_;
    bool had_home_ = false;
};

// A qib's storage directory with its database, created in the schema given
// and opened for update.
class qib {
public:
    qib(environment& env, int schema);
    ~qib();
    qib(const qib&) = delete;
    qib& operator=(const qib&) = delete;

    std::string storage;
    std::string dir;
    db_handle* h = nullptr;

    int open();
    void close();
    // The engine's consistency check of the closed database ("" when
    // sound, else the first finding); the handle is opened again after it.
    std::string check();

private:
    int schema_;
};

}  // namespace pub_test
