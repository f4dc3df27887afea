// XDR of the operation-log payload: the routine of every record, built from
// the record table, the union over the codes, and the module's small entry
// points.
//
// Wire form of a payload (big-endian 4-byte units):
//
//     code        enum word, qib_oplog_op_t
//     record      the fields of the code's record in table order:
//                   oid, uuid       four words (tbs/xdr_common.h)
//                   text            int length (-1: absent), bytes, padding
//                   boolean, int, unsigned, ulong, time, enumerations
//                                   one word
//                   timeval         two words: seconds, microseconds
//                   fstat           seventeen words; fstat_db as
//                                   xdr_tbs_fstat_db_t
//                   optional X      bool present, then X when present
//                   count n         one word (int or unsigned)
//                   EZ array of n   u_int count (equal to n), the items
//                   array of n int  u_int count (equal to n), the ints
//                   records of the common types through their routines
#include <array>
#include <cstring>
#include <type_traits>

#include "ks/ez_xdr.h"
#include "ks/xdrstg.h"
#include "qib/oplog_data.h"

namespace {

// ---- Field kinds -----------------------------------------------------------

// The fewest bytes one item of a kind takes on the wire: decoding refuses a
// count whose items the rest of the stream cannot hold.
#define QIB_OPLOG_MIN_oid 16u
#define QIB_OPLOG_MIN_uuid 16u
#define QIB_OPLOG_MIN_text 4u
#define QIB_OPLOG_MIN_boolean 4u
#define QIB_OPLOG_MIN_int 4u
#define QIB_OPLOG_MIN_unsigned 4u
#define QIB_OPLOG_MIN_ulong 4u
#define QIB_OPLOG_MIN_time 4u
#define QIB_OPLOG_MIN_timeval 8u
#define QIB_OPLOG_MIN_fstat 68u
// Four words, two sids of one word at least, the size's two words, one word
// and four timevals.
#define QIB_OPLOG_MIN_fstat_db 68u

// Every record of the common types takes one word at least; the table's own
// records have their bound worked out from their fields below.
template <typename T>
constexpr u_int min_wire(const T*) {
    return 4;
}

// True when the stream can still hold need bytes, or cannot tell.
bool fits(XDR* xdrs, std::uint64_t need) {
    const long left = xdrstg_bytes_left(xdrs);
    return left < 0 || need <= static_cast<std::uint64_t>(left);
}

// A text without length limit.  Decoding checks the length against the
// bytes left before it allocates; the record was cleared, so the text is
// always a new block.
bool_t xdr_text(XDR* xdrs, char** sp) {
    if (xdrs->x_op != XDR_DECODE) return xdr_ez_string8(xdrs, sp, EZ_XDR_NO_MAX);
    int len = 0;
    if (!xdr_int(xdrs, &len)) return FALSE;
    if (len == -1) {
        *sp = nullptr;
        return TRUE;
    }
    if (len < 0 || !fits(xdrs, static_cast<std::uint64_t>(len))) return FALSE;
    char* s =
        ks_detail::xdr_read_opaque_alloc(xdrs, static_cast<u_int>(len), 1, "xdr_ez_string8 failed");
    if (s == nullptr) return FALSE;
    *sp = s;
    return TRUE;
}

#define QIB_OPLOG_XDR_oid xdr_tbs_oid_t
#define QIB_OPLOG_XDR_uuid xdr_tbs_uuid_t
#define QIB_OPLOG_XDR_text xdr_text
#define QIB_OPLOG_XDR_boolean xdr_tbs_boolean_t
#define QIB_OPLOG_XDR_int xdr_int
#define QIB_OPLOG_XDR_unsigned xdr_u_int
#define QIB_OPLOG_XDR_ulong xdr_u_int
#define QIB_OPLOG_XDR_time xdr_time_t
#define QIB_OPLOG_XDR_timeval xdr_timeval
#define QIB_OPLOG_XDR_fstat xdr_tbs_fstat_t
#define QIB_OPLOG_XDR_fstat_db xdr_tbs_fstat_db_t

// Array items of the kinds that arrays carry.
bool_t elem_oid(XDR* xdrs, void* e, void*) {
    return xdr_tbs_oid_t(xdrs, static_cast<tbs_oid_t*>(e));
}
bool_t elem_text(XDR* xdrs, void* e, void*) {
    return xdr_text(xdrs, static_cast<char**>(e));
}
bool_t elem_int(XDR* xdrs, void* e, void*) {
    return xdr_int(xdrs, static_cast<int*>(e));
}
#define QIB_OPLOG_ELEM_oid elem_oid
#define QIB_OPLOG_ELEM_text elem_text
#define QIB_OPLOG_ELEM_int elem_int

// ---- Counted arrays and optional records -----------------------------------

// The array behind a count field already coded: its own count, which must be
// n, then n items.  Decoding refuses n before anything is allocated when the
// rest of the stream cannot hold the count word and n items of min_item
// bytes, and releases what it decoded when the array's count is below n (one
// above n is refused by the array itself).  A negative n codes nothing and
// fails, except in the free pass.
template <typename T, typename N>
bool_t counted_array(XDR* xdrs, N n, T** arr, ez_xdrproc_t proc, u_int min_item) {
    if constexpr (std::is_signed_v<N>) {
        if (n < 0) return xdrs->x_op == XDR_FREE && *arr == nullptr;
    }
    const auto want = static_cast<u_int>(n);
    u_int count = want;
    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (!fits(xdrs, 4 + std::uint64_t{want} * min_item)) return FALSE;
        if (!xdr_ez_array(xdrs, reinterpret_cast<void**>(arr), &count, want, sizeof(T), proc,
                          nullptr)) {
            return FALSE;
        }
        if (count != want) {
            xdr_ez_free_array(reinterpret_cast<void**>(arr), count, sizeof(T), proc, nullptr);
            return FALSE;
        }
        return TRUE;
    case XDR_ENCODE:
        return xdr_ez_array(xdrs, reinterpret_cast<void**>(arr), &count, EZ_XDR_NO_MAX_COUNT,
                            sizeof(T), proc, nullptr);
    case XDR_FREE:
        return xdr_ez_array(xdrs, reinterpret_cast<void**>(arr), &count, want, sizeof(T), proc,
                            nullptr);
    }
    return FALSE;
}

// An optional record: a boolean, then the record.  Decoding allocates the
// record only when the rest of the stream can hold it.
template <typename T>
bool_t optional(XDR* xdrs, T** p, ez_xdrproc_t proc, u_int min_size) {
    if (xdrs->x_op != XDR_DECODE) {
        return xdr_ez_pointer(xdrs, reinterpret_cast<void**>(p), sizeof(T), proc, nullptr);
    }
    bool_t present = FALSE;
    *p = nullptr;
    if (!xdr_bool(xdrs, &present)) return FALSE;
    if (!present) return TRUE;
    if (!fits(xdrs, min_size)) return FALSE;
    return xdr_ez_reference(xdrs, reinterpret_cast<void**>(p), sizeof(T), proc, nullptr);
}

// A record routine as an EZ item routine (the table's records and those of
// the common types alike).
#define QIB_OPLOG_RECORD_PROC(type)                                                                \
    [](XDR* x, void* e, void*) -> bool_t { return xdr_##type(x, static_cast<type*>(e)); }

// ---- Lower bounds of the table's records -------------------------------------

// clang-format off
#define QSUB(type) [[maybe_unused]] constexpr u_int min_wire(const type##_t*) { return 0
#define QSUBEND(type) ; }
#define QREC(name) [[maybe_unused]] constexpr u_int min_wire(const qib_oplog_##name##_t*) { return 0
#define QEND(name) ; }
#define QF(kind, m) +QIB_OPLOG_MIN_##kind
#define QT(type, m) +min_wire(static_cast<const type*>(nullptr))
#define QOPT(type, m) +4
#define QN(m) +4
#define QNU(m) +4
#define QARR(kind, m, n) +4
#define QARR_T(type, m, n) +4
#define QINTS(m, n) +4
// clang-format on
#include "qib/oplog_records.inc"
#include "qib/oplog_undef.inc"

// Decoding starts from a cleared record, so that the free pass can run on
// whatever a failed decode left.
template <typename T>
void clear_for_decode(XDR* xdrs, T* rec) {
    if (xdrs->x_op == XDR_DECODE) std::memset(static_cast<void*>(rec), 0, sizeof *rec);
}

}  // namespace

// ---- The records' routines ---------------------------------------------------

// Each codes its fields in order and stops at the first that fails.  The free
// pass visits every field whatever one of them answers (a record of the
// common types that a failed decode never reached can refuse its free pass,
// having nothing to release) and succeeds.
#define QIB_OPLOG_BODY                                                                             \
    clear_for_decode(xdrs, r);                                                                     \
    const bool every_field = xdrs->x_op == XDR_FREE;                                               \
    bool_t ok = TRUE;
#define QIB_OPLOG_STEP(expr)                                                                       \
    if ((ok || every_field) && !(expr)) ok = FALSE;

#define QSUB(type)                                                                                 \
    bool_t xdr_##type##_t(XDR* xdrs, type##_t* r, void*) {                                         \
        QIB_OPLOG_BODY
#define QSUBEND(type)                                                                              \
    return ok || every_field;                                                                      \
    }
#define QREC(name)                                                                                 \
    bool_t xdr_qib_oplog_##name##_t(XDR* xdrs, qib_oplog_##name##_t* r, void*) {                   \
        QIB_OPLOG_BODY
#define QEND(name)                                                                                 \
    return ok || every_field;                                                                      \
    }
#define QF(kind, m) QIB_OPLOG_STEP(QIB_OPLOG_XDR_##kind(xdrs, &r->m))
#define QT(type, m) QIB_OPLOG_STEP(xdr_##type(xdrs, &r->m))
#define QOPT(type, m)                                                                              \
    QIB_OPLOG_STEP(optional(xdrs, &r->m, QIB_OPLOG_RECORD_PROC(type),                              \
                            min_wire(static_cast<const type*>(nullptr))))
#define QN(m) QIB_OPLOG_STEP(xdr_int(xdrs, &r->m))
#define QNU(m) QIB_OPLOG_STEP(xdr_u_int(xdrs, &r->m))
#define QARR(kind, m, n)                                                                           \
    QIB_OPLOG_STEP(counted_array(xdrs, r->n, &r->m, QIB_OPLOG_ELEM_##kind, QIB_OPLOG_MIN_##kind))
#define QARR_T(type, m, n)                                                                         \
    QIB_OPLOG_STEP(counted_array(xdrs, r->n, &r->m, QIB_OPLOG_RECORD_PROC(type),                   \
                                 min_wire(static_cast<const type*>(nullptr))))
#define QINTS(m, n) QIB_OPLOG_STEP(counted_array(xdrs, r->n, &r->m, elem_int, QIB_OPLOG_MIN_int))
#include "qib/oplog_records.inc"
#include "qib/oplog_undef.inc"

// ---- The union ---------------------------------------------------------------

bool_t xdr_qib_oplog_union_u(XDR* xdrs, qib_oplog_union_t* u, qib_oplog_op_t op) {
    switch (op) {
#define QOP(code, name, text, revision, arm)                                                       \
    case code:                                                                                     \
        return xdr_qib_oplog_##arm##_t(xdrs, &u->arm);
#include "qib/oplog_ops.inc"
#undef QOP
    default: return FALSE;
    }
}

bool_t xdr_qib_oplog_union_t(XDR* xdrs, qib_oplog_union_t* u, qib_oplog_op_t op) {
    return xdr_qib_oplog_union_u(xdrs, u, op);
}

bool_t xdr_qib_oplog_data_t(XDR* xdrs, qib_oplog_data_t* data, void*) {
    clear_for_decode(xdrs, data);
    return xdr_qib_oplog_op_t(xdrs, &data->op) && xdr_qib_oplog_union_t(xdrs, &data->u, data->op);
}

// ---- The module's other entry points -------------------------------------------

void* qib_xdr_makeprocs(void* arg) {
    return arg;
}

void* qib_xdr_freeprocs(void* arg) {
    return arg;
}

bool_t xdr_qib_program_null_V1_over(XDR* xdrs, std::int32_t* arg) {
    return xdr_tbs_program_null_V1_over(xdrs, arg);
}

bool_t xdr_qib_program_null_V1_back(XDR* xdrs, std::int32_t* result) {
    return xdr_tbs_program_null_V1_back(xdrs, result);
}

// ---- The code table --------------------------------------------------------------

const qib_oplog_op_info_t qib_oplog_ops[QIB_OPLOG_OP_COUNT] = {
#define QOP(code, name, text, revision, arm) {code, text, revision, "qib_oplog_" #arm "_t"},
#include "qib/oplog_ops.inc"
#undef QOP
};

namespace {

constexpr int kListedOps = 0
#define QOP(code, name, text, revision, arm) +1
#include "qib/oplog_ops.inc"
#undef QOP
    ;
static_assert(kListedOps == QIB_OPLOG_OP_COUNT, "the code table lists every code with a record");

// The place of each code in qib_oplog_ops, -1 for a code without record.
const std::array<std::int16_t, QIB_OPLOG_OP_LAST + 1>& op_index() {
    static const auto index = [] {
        std::array<std::int16_t, QIB_OPLOG_OP_LAST + 1> ix{};
        ix.fill(-1);
        for (int i = 0; i < QIB_OPLOG_OP_COUNT; ++i) {
            ix[static_cast<std::size_t>(qib_oplog_ops[i].op)] = static_cast<std::int16_t>(i);
        }
        return ix;
    }();
    return index;
}

}  // namespace

const qib_oplog_op_info_t* qib_oplog_op_info(qib_oplog_op_t op) {
    if (op < 0 || op > QIB_OPLOG_OP_LAST) return nullptr;
    const int i = op_index()[static_cast<std::size_t>(op)];
    return i < 0 ? nullptr : &qib_oplog_ops[i];
}
