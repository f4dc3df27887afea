// Comparison of field values by field type, including the country-table
// collation of character strings, and the address helpers.

#include <cmath>
#include <cstring>

#include "dbstate.h"
#include "slot.h"

const DB_ADDR zap_dba = 0;

namespace {

template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
int cmp_num(const char* a, const char* b) {
    T x = load<T>(a);
    T y = load<T>(b);
    return x < y ? -1 : (y < x ? 1 : 0);
}

// Floating values: a not-a-number sorts after every number and equal to
// another one, so that keys and sorted sets holding one keep a total order.
template <class T>
int cmp_float(const char* a, const char* b) {
    T x = load<T>(a);
    T y = load<T>(b);
    bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
    return x < y ? -1 : (y < x ? 1 : 0);
}

// Country-table collation of two strings of n bytes.  Reading stops at the
// field's end even where a two-character sort consumes an extra byte.
int ctbl_strcmp(const CNTRY_TBL* ct, const unsigned char* a, const unsigned char* b, int n) {
    auto at = [n](const unsigned char* s, int i) -> unsigned { return i < n ? s[i] : 0u; };
    auto prim = [ct](unsigned c) -> int {
        return ct[c].sort_as1 ? ct[c].sort_as1 : static_cast<int>(c);
    };
    if (n <= 0) return 0;
    if (!a[0] || !b[0]) return a[0] == b[0] ? 0 : (a[0] ? 1 : -1);
    int i = 0, j = 0, left = n;
    for (;;) {
        unsigned x = at(a, i), y = at(b, j);
        int px = prim(x), py = prim(y);
        if (px != py) return px - py;
        int p = ct[x].sort_as2, q = ct[y].sort_as2;
        if (p && q) {
            if (p != q) return p - q;
        } else if (p) {
            unsigned y2 = at(b, ++j);
            if (p != prim(y2)) return p - prim(y2);
            if (ct[x].sub_sort != ct[y2].sub_sort) return ct[x].sub_sort - ct[y2].sub_sort;
        } else if (q) {
            unsigned x2 = at(a, ++i);
            if (prim(x2) != q) return prim(x2) - q;
            if (ct[x2].sub_sort != ct[y].sub_sort) return ct[x2].sub_sort - ct[y].sub_sort;
        } else if (ct[x].sub_sort != ct[y].sub_sort) {
            return ct[x].sub_sort - ct[y].sub_sort;
        }
        if (--left == 0) return 0;
        ++i;
        ++j;
        bool ea = at(a, i) == 0, eb = at(b, j) == 0;
        if (ea) return eb ? 0 : -1;
        if (eb) return 1;
    }
}

int plain_strcmp(const unsigned char* a, const unsigned char* b, int n) {
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) break;
    }
    return 0;
}

// An address field's elements are as wide as the field says (4 or 8 bytes,
// whatever the build's own address width), so a value compares by its own
// width: file number in its top byte, then slot, which is the order of the
// unsigned value.
int elem_size(const FIELD_ENTRY* fld) {
    switch (fld->fd_type) {
    case 's': return 2;
    case 'i':
    case 'l':
    case 'f': return 4;
    case 'F': return 8;
    case 'd': {
        int n = fld_elements(fld);
        return n > 0 && fld->fd_len / n < 8 ? 4 : 8;
    }
    default: return 0;
    }
}

int cmp_elem(const FIELD_ENTRY* fld, int size, const char* a, const char* b) {
    bool uns = fld->fd_flags & FD_UNSIGNED;
    switch (fld->fd_type) {
    case 's': return uns ? cmp_num<std::uint16_t>(a, b) : cmp_num<std::int16_t>(a, b);
    case 'i':
    case 'l': return uns ? cmp_num<std::uint32_t>(a, b) : cmp_num<std::int32_t>(a, b);
    case 'f': return cmp_float<float>(a, b);
    case 'F': return cmp_float<double>(a, b);
    case 'd': return size == 4 ? cmp_num<std::uint32_t>(a, b) : cmp_num<std::uint64_t>(a, b);
    default: return 1;
    }
}

}  // namespace

int fld_elements(const FIELD_ENTRY* fld) {
    int n = 1;
    for (int d = 0; d < 3 && fld->fd_dim[d]; ++d) n *= fld->fd_dim[d];
    return n;
}

// Guarantees: the sign tells whether a sorts before, with or after b in the
// field's key order (the country table's collation for character fields).
int fldcmp(const FIELD_ENTRY* fld, const char* a, const char* b) {
    auto ua = reinterpret_cast<const unsigned char*>(a);
    auto ub = reinterpret_cast<const unsigned char*>(b);
    switch (fld->fd_type) {
    case 'c':
        if (fld->fd_dim[1]) {
            int c = std::memcmp(a, b, static_cast<size_t>(fld->fd_len));
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        if (fld->fd_dim[0]) {
            if (db_global.ctbl) return ctbl_strcmp(db_global.ctbl, ua, ub, fld->fd_len);
            return plain_strcmp(ua, ub, fld->fd_len);
        }
        if (fld->fd_flags & FD_UNSIGNED) return static_cast<int>(ua[0]) - static_cast<int>(ub[0]);
        return static_cast<int>(static_cast<signed char>(a[0])) -
               static_cast<int>(static_cast<signed char>(b[0]));
    case 's':
    case 'i':
    case 'l':
    case 'f':
    case 'F':
    case 'd': {
        // Most key and sort fields are single values: no element loop.
        int sz = elem_size(fld);
        if (!fld->fd_dim[0] && fld->fd_len >= sz) return cmp_elem(fld, sz, a, b);
        int n = fld_elements(fld);
        if (n * sz > fld->fd_len) n = fld->fd_len / sz;
        for (int e = 0; e < n; ++e) {
            int c = cmp_elem(fld, sz, a + e * sz, b + e * sz);
            if (c) return c;
        }
        return 0;
    }
    case 'g': {
        int n = fld_elements(fld);
        int esize = n ? fld->fd_len / n : fld->fd_len;
        const FIELD_ENTRY* end = db_global.field_table + db_global.size_fd;
        for (int e = 0; e < n; ++e) {
            for (const FIELD_ENTRY* m = fld + 1;
                 m < end && (m->fd_flags & FD_STRUCTFLD) && m->fd_rec == fld->fd_rec; ++m) {
                int off = e * esize + m->fd_ptr - fld->fd_ptr;
                int c = fldcmp(m, a + off, b + off);
                if (c) return c;
            }
        }
        return 0;
    }
    case 'k': {
        const KEY_ENTRY* k = db_global.key_table + fld->fd_ptr;
        const KEY_ENTRY* end = db_global.key_table + db_global.size_kt;
        int self = static_cast<int>(fld - db_global.field_table);
        for (; k < end && k->kt_key == self; ++k) {
            int c = fldcmp(db_global.field_table + k->kt_field, a + k->kt_ptr, b + k->kt_ptr);
            if (c) return c;
        }
        return 0;
    }
    default: return 1;
    }
}

int SHORTcmp(const char* a, const char* b) {
    return static_cast<std::int16_t>(get_be16(a)) - static_cast<std::int16_t>(get_be16(b));
}

int dba_cmp(DB_ADDR a, DB_ADDR b) {
    int fa = dba_file(a), fb = dba_file(b);
    if (fa != fb) return fa - fb;
    std::int64_t sa = dba_slot(a), sb = dba_slot(b);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

int ADDRcmp(const DB_ADDR* a, const DB_ADDR* b) {
    DB_ADDR x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return dba_cmp(x, y);
}

int null_dba(const void* dba) {
    DB_ADDR x;
    std::memcpy(&x, dba, sizeof x);
    return x == 0;
}
