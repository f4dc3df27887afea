// Public calls on symbolic links and the dump of the string store.
#include <cstring>

#include "base/core/engine_call.h"
#include "base/frame/frame.h"
#include "calls/common/object_input.h"
#include "db/db_meta.h"
#include "names/ns/ns.h"
#include "strings/str/str.h"

// Sets and reads the text of symbolic links and dumps the string table, each inside db::call. A
// link holds a string id, so reading resolves the id first and then fetches the string into a
// local buffer before copying it out.
int db_slink_set_text(db_handle* h, tbs_dbid_t slink, const char* text) {
    return db::call(h, db::update_call("db_slink_set_text"), {slink}, [&](auto s) {
        if (text == nullptr) db::refuse(h);
        db::require_text_within(h, text, DB_DUMP_TEXT_MAX);
        db__ns_update_slink_text<decltype(s)>(h, slink, text);
        return DB_OK;
    });
}

int db_slink_get_text(db_handle* h, tbs_dbid_t slink, int size, char* buffer) {
    return db::call(h, db::read_call("db_slink_get_text"), {slink}, [&](auto s) {
        using S = decltype(s);
        db::require_buffer(h, buffer, size);
        const db_strid_t strid = db__ns_get_slink_text<S>(h, slink);
        db::str_buffer text;
        int length = 0;
        db__str_get_str<S>(h, strid, &text.p, &length);
        // length leaves out the NUL, so a text of 7 characters needs a size of at least 8. Nothing
        // is copied on failure.
        if (length >= size) return DB_FAILED;  // the text and its NUL do not fit
        std::memcpy(buffer, text.p, static_cast<std::size_t>(length));
        buffer[length] = '\0';
        return DB_OK;
    });
}

int db_debug_dump_str_table(db_handle* h) {
    return db::call(h, db::read_call("db_debug_dump_str_table"), {}, [&](auto s) {
        using S = decltype(s);
        // Looks for a first string record, so an empty table gives DB_NOT_FOUND and no dump.
        if (!db::eng(h).recfrst(S::str::rec)) return DB_NOT_FOUND;
        db__str_dump_str_table<S>(h);
        return DB_OK;
    });
}
