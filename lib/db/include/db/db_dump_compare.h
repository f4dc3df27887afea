// Comparison of two dump file sets record by record, with the string ids
// of both sets resolved to their texts, as the tests of dump and load use
// it: a set loaded and dumped again must equal the first one.
//
//     db_dump_compare_options o;
//     o.ignore_dbids = true;        // a load renumbers the objects
//     std::string diff = db_dump_compare(dir1, dir2, o);
//     EXPECT_EQ(diff, "");          // else the first differences, by file and record
//
// Each record is read by the field layout of its kind (str, ustr, bin and
// val fields are string ids); a record whose layout does not fit (an
// unknown kind, too few fields) is compared as its field texts.
#pragma once

#include <string>
#include <vector>

struct db_dump_compare_options {
    // The dumped dbids (objects, checkouts, configuration records, events
    // of operation-log entries) compare equal whatever their values.
    bool ignore_dbids = false;
    // The generation number of the sequence state (kind 15), which every
    // load of a set makes one higher.
    bool ignore_generation = false;
    // The records of a file compare as a multiset, not as a sequence.
    bool ignore_order = false;
    // How many differences are named at most.
    int max_differences = 5;
};

// "" when the two sets are equal; else one line per difference found,
// each naming the file, the record numbers and both records as read.
std::string db_dump_compare(const std::string& dir_a, const std::string& dir_b,
                            const db_dump_compare_options& options = {});

// The records of one pass file of a set in the comparison's form: the kind
// and the fields, string ids replaced by their quoted texts (and dumped
// dbids by "*" when they are ignored).  Empty when the file is missing.
std::vector<std::string> db_dump_compare_records(const std::string& dir, const char* file,
                                                 const db_dump_compare_options& options = {});
