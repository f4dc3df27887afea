// Reporting from the transaction layer: errors go through the engine's
// reporter; warnings are reported the same way but leave the status of the
// call that met them untouched.
#pragma once

#include "dbcall.h"

template <class... A>
inline int tx_err(int code, int msg, const char* fmt, A... args) {
    if constexpr (sizeof...(A) == 0) {
        if (fmt[0] == '\0') return dberr_code(code, msg, "");
        return dberr_code(code, msg, "%s", fmt);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        return dberr_code(code, msg, fmt, args...);
#pragma GCC diagnostic pop
    }
}

template <class... A>
inline void tx_warn(int code, int msg, const char* fmt, A... args) {
    int saved = db_status;
    tx_err(code, msg, fmt, args...);
    db_status = saved;
}
