// The loaders by dump record kind, entered by their sources at static
// initialisation (DB_REGISTER_LOADER).  The engine looks one up for every
// record: a table indexed by the kind.
#include <array>

#include "base/core/err.h"
#include "load/run/load.h"

namespace {

// Every kind of the format is below this; a record of another kind has no
// loader.
constexpr int KINDS = 256;

std::array<db_load_entry, KINDS>& registry() {
    static std::array<db_load_entry, KINDS> r{};
    return r;
}

db_load_entry& slot(int kind) {
    if (kind < 0 || kind >= KINDS) DB_INTERNAL_ERROR();
    return registry()[static_cast<std::size_t>(kind)];
}

}  // namespace

bool db__load_register(int kind, const db_load_entry& e) {
    // Two loaders of one kind would hide one of them.
    db_load_entry& s = slot(kind);
    if (s.run != nullptr) DB_INTERNAL_ERROR();
    s = e;
    return true;
}

const db_load_entry* db__load_find(int kind) {
    if (kind < 0 || kind >= KINDS) return nullptr;
    const db_load_entry& e = registry()[static_cast<std::size_t>(kind)];
    return e.run == nullptr ? nullptr : &e;
}

db_load_scoped_loader::db_load_scoped_loader(int kind, const db_load_entry& e) : kind_(kind) {
    db_load_entry& s = slot(kind);
    saved_ = s;
    s = e;
}

db_load_scoped_loader::~db_load_scoped_loader() {
    registry()[static_cast<std::size_t>(kind_)] = saved_;
}
