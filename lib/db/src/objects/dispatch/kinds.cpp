// The kind tables of both schemas.
#include "objects/dispatch/kinds.h"

#include <array>

namespace db::kind {

namespace {

using table = std::array<entry, MTYPE_MAX + 1>;

// Empty until the kind modules enter themselves (DB_REGISTER_KIND in their
// own sources, before main).
constinit table kinds80{};
constinit table kinds54{};
constexpr entry none{};

}  // namespace

const entry& of_schema(int schema, qib_mtype_t mtype) {
    if (mtype < 1 || mtype > MTYPE_MAX) return none;
    return schema == DB_SCHEMA_LEGACY ? kinds54[static_cast<std::size_t>(mtype)]
                                      : kinds80[static_cast<std::size_t>(mtype)];
}

const entry& of(const db_handle* h, qib_mtype_t mtype) {
    return of_schema(h->schema_version, mtype);
}

bool enter(int schema, qib_mtype_t mtype, const entry& e) {
    if (mtype < 1 || mtype > MTYPE_MAX) return false;
    (schema == DB_SCHEMA_LEGACY ? kinds54 : kinds80)[static_cast<std::size_t>(mtype)] = e;
    return true;
}

}  // namespace db::kind
