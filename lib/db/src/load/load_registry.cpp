// The loaders by dump record kind, entered by their sources at static
// initialisation (DB_REGISTER_LOADER).
#include <map>

#include "core/err.h"
#include "load/load.h"

namespace {

std::map<int, db_load_entry>& registry() {
    static std::map<int, db_load_entry> r;
    return r;
}

}  // namespace

bool db__load_register(int kind, const db_load_entry& e) {
    // Two loaders of one kind would hide one of them.
    if (registry().count(kind) != 0) DB_INTERNAL_ERROR();
    registry()[kind] = e;
    return true;
}

const db_load_entry* db__load_find(int kind) {
    auto it = registry().find(kind);
    return it == registry().end() || it->second.run == nullptr ? nullptr : &it->second;
}

db_load_scoped_loader::db_load_scoped_loader(int kind, const db_load_entry& e) : kind_(kind) {
    auto it = registry().find(kind);
    if (it != registry().end()) saved_ = it->second;
    registry()[kind] = e;
}

db_load_scoped_loader::~db_load_scoped_loader() {
    registry()[kind_] = saved_;
}
