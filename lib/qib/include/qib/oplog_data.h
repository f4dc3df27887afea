// The operation-log payload: the record that one operation-log entry carries
// as its data bytes, and its XDR.
//
// Replicas of one qib family exchange these bytes, so the layout is fixed:
// XDR (big-endian, 4-byte units), the operation code as an enum word, then
// the fields of the record that the code selects, nothing around them.  The
// layout version of a record is part of the code: every revision of an
// operation's record has a code of its own, and a reader picks the record by
// the code alone.  Every word is 4 bytes whatever the host's long is: counts,
// "unsigned long" fields and times are 32-bit members.
//
// The records are declared once, in qib/oplog_records.inc (fields in wire
// order, in the vocabulary described there); the codes and the record each
// carries are in qib/oplog_ops.inc.
//
// Every routine takes the stream, the record and (the records' routines) a
// pass-through argument, serves encode, decode and free, and returns 1 when
// every field was coded, 0 at the first that was not.  Decoding clears the
// record first, then allocates (malloc) its texts, arrays and optional
// records; the free pass releases exactly that, also after a decode that
// failed half-way, and leaves the record cleared of what it released.
// Counts and lengths come from another replica: a decode refuses a count or
// length that the bytes left in the stream cannot hold before it allocates
// anything for it (on memory streams, which can tell), and an array's own
// count that differs from its count field.
#pragma once

#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_common.h"
#include "tbs/xdr_procdef.h"
#include "tbs/xdr_records.h"

// ---- Operation codes -------------------------------------------------------

// Code 0: no operation, no record.
inline constexpr qib_oplog_op_t QIB_OPLOG_OP_NULL = 0;
#define QOP(code, name, text, revision, arm)                                                       \
    inline constexpr qib_oplog_op_t QIB_OPLOG_OP_##name = code;
#include "qib/oplog_ops.inc"
#undef QOP
// The highest code that carries a record.
inline constexpr qib_oplog_op_t QIB_OPLOG_OP_LAST = 218;

// ---- Records ---------------------------------------------------------------

// The member types of the field kinds.
#define QIB_OPLOG_KIND_oid tbs_oid_t
#define QIB_OPLOG_KIND_uuid tbs_uuid_t
#define QIB_OPLOG_KIND_text char*
#define QIB_OPLOG_KIND_boolean tbs_boolean_t
#define QIB_OPLOG_KIND_int std::int32_t
#define QIB_OPLOG_KIND_unsigned std::uint32_t
#define QIB_OPLOG_KIND_ulong std::uint32_t
#define QIB_OPLOG_KIND_time std::int32_t
#define QIB_OPLOG_KIND_timeval tbs_timeval_t
#define QIB_OPLOG_KIND_fstat tbs_fstat_t
#define QIB_OPLOG_KIND_fstat_db tbs_fstat_db_t

// Pass 1: the records.
// clang-format off
#define QSUB(type) struct type##_t {
#define QSUBEND(type) };
#define QREC(name) struct qib_oplog_##name##_t {
#define QEND(name) };
#define QF(kind, m) QIB_OPLOG_KIND_##kind m;
#define QT(type, m) type m;
#define QOPT(type, m) type* m;
#define QN(m) std::int32_t m;
#define QNU(m) std::uint32_t m;
#define QARR(kind, m, n) QIB_OPLOG_KIND_##kind* m;
#define QARR_T(type, m, n) type* m;
#define QINTS(m, n) std::int32_t* m;
// clang-format on
#include "qib/oplog_records.inc"
#include "qib/oplog_undef.inc"

// Pass 2: the union of the arm records.  In memory the payload is the code
// followed by the union.
#define QSUB(type)
#define QSUBEND(type)
#define QREC(name) qib_oplog_##name##_t name;
#define QEND(name)
#include "qib/oplog_no_fields.inc"
union qib_oplog_union_t {
#include "qib/oplog_records.inc"
};
#include "qib/oplog_undef.inc"

struct qib_oplog_data_t {
    qib_oplog_op_t op;
    qib_oplog_union_t u;
};

// ---- XDR routines ----------------------------------------------------------

// Pass 3: a routine per record, xdr_<record type>.
#define QSUB(type) bool_t xdr_##type##_t(XDR* xdrs, type##_t* rec, void* arg = nullptr);
#define QSUBEND(type)
#define QREC(name)                                                                                 \
    bool_t xdr_qib_oplog_##name##_t(XDR* xdrs, qib_oplog_##name##_t* rec, void* arg = nullptr);
#define QEND(name)
#include "qib/oplog_no_fields.inc"
#include "qib/oplog_records.inc"
#include "qib/oplog_undef.inc"

// The code, then the record through xdr_qib_oplog_union_t with the code just
// coded.  Decoding clears the whole payload first.
bool_t xdr_qib_oplog_data_t(XDR* xdrs, qib_oplog_data_t* data, void* arg = nullptr);
// Returns what xdr_qib_oplog_union_u returns.
bool_t xdr_qib_oplog_union_t(XDR* xdrs, qib_oplog_union_t* u, qib_oplog_op_t op);
// The record of the code through its routine; 0 without touching the stream
// for a code that carries none.
bool_t xdr_qib_oplog_union_u(XDR* xdrs, qib_oplog_union_t* u, qib_oplog_op_t op);

// Hooks of the RPC stub conventions: they do nothing and return their
// argument.
void* qib_xdr_makeprocs(void* arg);
void* qib_xdr_freeprocs(void* arg);

// The null procedure of version 1 of the qib program, which no program of
// the system serves or calls: the argument is one word, accepted on decode
// only when its low 8 bits are 0; the result is one int.
bool_t xdr_qib_program_null_V1_over(XDR* xdrs, std::int32_t* arg);
bool_t xdr_qib_program_null_V1_back(XDR* xdrs, std::int32_t* result);

// ---- The code table ----------------------------------------------------------

struct qib_oplog_op_info_t {
    qib_oplog_op_t op;
    const char* name;      // the operation's name; null for codes 58 to 62 and 65
    const char* revision;  // "V2", "V3", "V3BL4", ... or "" (shown as " (V2)")
    const char* record;    // the record's type name, "qib_oplog_mkelem_t"
};
// The codes that carry a record, in ascending order.
inline constexpr int QIB_OPLOG_OP_COUNT = 203;
extern const qib_oplog_op_info_t qib_oplog_ops[QIB_OPLOG_OP_COUNT];
// The entry of a code, or null for a code that carries no record.
const qib_oplog_op_info_t* qib_oplog_op_info(qib_oplog_op_t op);
