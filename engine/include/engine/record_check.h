// Consistency check of a database's records, keys and sets.
//
// dt_checkdb walks every key file and every set of one open database and
// checks what the record, key and set calls keep true:
//  - B-trees: counts within the node capacity, every leaf on one level,
//    entries in strictly increasing order (prefix, value, address), child
//    numbers naming nodes of the file, no node reached twice;
//  - keys: every entry names a live record of the field's type whose value
//    (and optional-key bit) matches, and every such record has its entry;
//  - sets: each owner's chain links forwards and backwards, names the owner
//    in every member, ends at the stored last member and has the stored
//    count; sorted sets are in order; every connected record is in its
//    owner's chain.
// Read-only.  Returns 0 when sound; -910 (keys) or -901 (sets, records)
// with the first finding in *why (when given).  Findings are not printed.
#pragma once

#include <string>

struct TASK;

int dt_checkdb(TASK* task, int dbn, std::string* why);
