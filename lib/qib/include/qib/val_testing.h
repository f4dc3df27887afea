// The object database's bytes-value calls the attribute values make, for
// tests that hand them values no database would (a damaged stored size).
// Programs never include this.
#pragma once

#include <cstdint>

#include "db/db.h"

struct val_db_ops {
    int (*create_value)(db_handle* h, const void* bytes, int length, std::uint32_t* value);
    int (*free_value)(db_handle* h, std::uint32_t value);
    int (*get_value_size)(db_handle* h, std::uint32_t value, int* length);
    int (*next_bytes)(db_handle* h, std::uint32_t value, int offset, int most, void* buffer,
                      int* copied);
};
// null: the object database's own calls.
void val_set_db_ops_for_test(const val_db_ops* ops);
