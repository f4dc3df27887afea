// Build step: writes, from the schema declaration, for schemas 80 and 54
// the dictionary templates "qib_db_80.dbd" and "qib_db_54.dbd", the
// numbering headers "db/schema/qib_db_<schema>.h" and the layout sources.
// Built against the 32-bit engine (db_schema_gen53), it writes the same for
// schema 53 alone: a dictionary holds slot and key-entry sizes that depend
// on the engine's address width, so each engine's builder makes its own.
//
//     db_schema_gen <include dir> <source dir> <server dir>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dbtype.h"
#include "schema_decl.h"

namespace {

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "db_schema_gen: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: db_schema_gen <include dir> <source dir> <server dir>\n");
        return 2;
    }
    const std::string inc = argv[1], src = argv[2], server = argv[3];
    try {
        const qib_schema::schema_decl& d = qib_schema::qib_db_schema();
        const std::vector<int> schemas =
            DBA_SIZE == 4 ? std::vector<int>{53} : std::vector<int>{80, 54};
        for (int schema : schemas) {
            std::string n = std::to_string(schema);
            if (!write_text(inc + "/db/schema/qib_db_" + n + ".h",
                            qib_schema::make_header(d, schema)) ||
                !write_text(src + "/qib_db_layout_" + n + ".cpp",
                            qib_schema::make_layout_source(d, schema)))
                return 1;
            std::string dbd = server + "/qib_db_" + n + ".dbd";
            if (int err = qib_schema::make_dictionary(d, schema).write(dbd); err != 0) {
                std::fprintf(stderr, "db_schema_gen: cannot write %s: errno %d\n", dbd.c_str(),
                             err);
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "db_schema_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
