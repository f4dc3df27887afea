// The record and key value structs of each schema as the compiler lays them
// out: per record type its struct size and each field's number, offset and
// size; per compound key the size of its value struct and the offsets of its
// components.  The layout sources made with the numbering headers also check
// at compile time that these agree with the dictionary.  Tests compare them
// with the dictionary as the engine reads it.
#pragma once

struct db_field_layout {
    int field;   // engine field number
    int offset;  // offset in the record struct
    int size;
};

struct db_key_layout {
    int field;           // engine field number of the compound key
    int size;            // size of the key value struct
    const int* offsets;  // component offsets, in component order
    int ncomps;
};

struct db_record_layout {
    int rec;   // engine record type
    int size;  // size of the record struct; 0 for the system record
    const db_field_layout* fields;
    int nfields;  // data fields, group members included
    const db_key_layout* keys;
    int nkeys;
};

struct db_schema_layout {
    int schema;
    const db_record_layout* records;  // by record number
    int nrecords;
};

extern const db_schema_layout db_schema80_layout;
#ifdef DB_SCHEMA53_BUILD
extern const db_schema_layout db_schema53_layout;
#else
extern const db_schema_layout db_schema54_layout;
#endif
