#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a well-formed input of one kind, so that a run starts from
inputs that decode and goes deep at once: for the RPC messages a call with
AUTH_UNIX credentials, replies of each kind and record-marked calls; for the
credential records one record of each kind; for the other XDR targets one
input per routine (the routine byte, then a body of zero units, which every
counted or optional field reads as empty).  Run it again after changing a
target's routine table.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(*words):
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in words)


def xstr(text):
    data = text.encode() if isinstance(text, str) else text
    return u32(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- RPC messages (first byte: 0 call, 1 reply, 2 record-marked, 0x83 gathered)

def authunix(machine, uid, gid, gids):
    body = u32(0) + xstr(machine) + u32(uid, gid, len(gids), *gids)
    return u32(1) + xstr(body)


def call(xid, prog, vers, proc, cred, args=b""):
    return u32(xid, 0, 2, prog, vers, proc) + cred + u32(0, 0) + args


AUTH_NONE = u32(0, 0)
calls = {
    "call_authunix": call(0x1234, 0x20000514, 1, 1, authunix("eng/thishost", 5001, 6001, [6001, 7001])),
    "call_authunix_root": call(1, 100000, 2, 0, authunix("thishost", 0, 0, [])),
    "call_none_args": call(2, 390512, 3, 4, AUTH_NONE, u32(7) + xstr("hello")),
}
for name, c in calls.items():
    write("ks_rpc_msg_fuzz", name, b"\x00" + c)
replies = {
    "reply_success": u32(0x1234, 1, 0, 0, 0, 0) + u32(42),
    "reply_prog_mismatch": u32(5, 1, 0, 0, 0, 2, 2, 4),
    "reply_auth_error": u32(6, 1, 1, 1, 2),
    "reply_rpc_mismatch": u32(7, 1, 1, 0, 2, 2),
    "reply_verifier": u32(8, 1, 0, 1, 8) + b"verifier" + u32(0),
}
for name, r in replies.items():
    write("ks_rpc_msg_fuzz", name, b"\x01" + r)


def record(msg, split=None):
    if split is None:
        return u32(0x80000000 | len(msg)) + msg
    a, b = msg[:split], msg[split:]
    return u32(len(a)) + a + u32(0x80000000 | len(b)) + b


c = calls["call_authunix"]
write("ks_rpc_msg_fuzz", "record_one", b"\x02" + record(c))
write("ks_rpc_msg_fuzz", "record_two_fragments", b"\x02" + record(c, 20))
write("ks_rpc_msg_fuzz", "record_two_calls", b"\x02" + record(c) + record(calls["call_none_args"]))
write("ks_rpc_msg_fuzz", "gathered_one", b"\x83" + record(c))
write("ks_rpc_msg_fuzz", "gathered_two_fragments", b"\x83" + record(c, 24) + record(c))

# ---- Credential records (first byte: routine << 1 | stream)


def sid_unix_user(uid):
    # length 7: the length and type units, then 5 value bytes padded to 8
    value = b"\x01" + struct.pack(">I", uid)
    return u32(2 + len(value), 2) + value + b"\0" * 3


NOBODY_SID = u32(2, 0)
cred_seeds = [
    ("credentials", u32(5001, 6001, 2) + u32(6001, 7001) + u32(*([0] * 30))),
    ("sid_credentials", sid_unix_user(5001) + NOBODY_SID + u32(1) + NOBODY_SID),
    ("whole_credentials", sid_unix_user(5001) + NOBODY_SID + u32(1) + NOBODY_SID),
    ("string_credentials", xstr("eng/velka_alice") + xstr("eng/velka_staff") + u32(1) + xstr("eng/g")),
    ("whole_string_credentials", xstr("eng/velka_alice") + xstr("eng/velka_staff") + u32(1) + xstr("g")),
    ("passwd_sid", xstr("alice") + u32(5001) + sid_unix_user(5001) + xstr("staff") + u32(6001)
     + NOBODY_SID + xstr("<credutl_fq_passwd unknown>") + xstr("/home/alice")),
    ("auth_record", u32(1) + xstr("eng") + xstr("thishost") + xstr("eng/velka_alice")
     + xstr("eng/velka_staff") + u32(0)),
    ("auth_record_pointer", u32(1, 0) + xstr("eng") + xstr("thishost")),
    ("client", u32(1, 1) + xstr("eng") + xstr("thishost") + xstr("eng/root") + xstr("eng/root") + u32(0)),
    ("sockaddr", u32(1, 0x7F000001, 2049)),
    ("string_pointer", u32(1) + xstr("a path")),
    ("user_sid", xstr("eng/velka_alice") + u32(5001) + sid_unix_user(5001)),
]
for choice, (name, body) in enumerate(cred_seeds):
    for stream in (0, 1):
        write("ks_cred_xdr_fuzz", "%02d_%s_%d" % (choice, name, stream),
              bytes([(choice << 1) | stream]) + body)

# ---- The other XDR targets: one input per routine

ZERO_BODY = u32(*([0] * 64))
for target, routines in (("ks_ez_xdr_fuzz", 12), ("tbs_acl_fuzz", 7), ("tbs_records_fuzz", 24),
                         ("tbs_xdr_fuzz", 11), ("adm_proto_fuzz", 26),
                         ("view_proto_fuzz", 34), ("view_ns_proto_fuzz", 40)):
    for choice in range(routines):
        for stream in (0, 1):
            write(target, "%02d_zero_%d" % (choice, stream), bytes([(choice << 1) | stream]) + ZERO_BODY)
ez = [
    (0, xstr("an 8-bit string")),
    (0, u32(0xFFFFFFFF)),  # the null string
    (3, u32(2, 0x41, 0x1F600)),
    (4, u32(2) + xstr("one") + xstr("two")),
]
for i, (choice, body) in enumerate(ez):
    write("ks_ez_xdr_fuzz", "%02d_sample_%d" % (choice, i), bytes([choice << 1]) + body)

# ---- Texts of identities

for i, text in enumerate(["S-1-5-21-1-2-3-500", "SID:S-1-22-1-5001", "UNIX-USER:5001", "NOBODY",
                          "12345678.9abcdef0.1234.56:78:9a:bc:de:f0",
                          "00000000.00000000.0000.00:00:00:00:00:00"]):
    write("ids_text_fuzz", "text_%d" % i, text.encode())

# ---- The broker protocol (first byte: the routine of brenx_proto_fuzz)

UUID = u32(0x11111111, 0x22223333, 0x44556677, 0x8899AABB)


def opt(text):
    return u32(1) + xstr(text)


HOSTINFO = (opt("farhost") + opt("Prod") + opt("9.1") + opt("SunOS") + opt("5.10") + opt("sun4u")
            + opt("regsrv") + opt("east") + u32(0) + opt("-no_servers fast"))
# A client-list entry: a socket address of either family (family 1 IPv4,
# port, address), the host information, two times.
CLNT_ENTRY = u32(1, 0x7F000001, 371) + HOSTINFO + u32(0, 0)
CLNT_ENTRY_V70 = u32(0x7F000001, 0) + HOSTINFO + u32(0, 0)
SVR_ENTRY = u32(7) + xstr("-tag=alpha;-region=r1;")
PORTS = u32(2, 1, 5000, 2, 5001)
HDR_REQ = u32(0x1234, 7)
OK = u32(0, 0)
LOOKUP_HEAD = HDR_REQ + u32(3, 3) + UUID + UUID + xstr("r1") + u32(0, 20)


def server_entry(name, cursor, v70=False):
    where = u32(0, 5000) if v70 else PORTS
    return xstr(name) + u32(cursor, 390518, 2, 2) + where + UUID + u32(0, 4242)


brenx = {
    0: OK + u32(6),
    1: OK + u32(0) + UUID + xstr("/qib/a") + PORTS,
    2: OK + u32(0) + UUID + xstr("/qib/a") + u32(0x7F000001, 5000),
    3: OK + HOSTINFO,
    4: OK + u32(2, 1, 1, 1) + CLNT_ENTRY,
    5: OK + u32(2, 1, 1, 1) + CLNT_ENTRY_V70,
    6: OK + u32(0) + UUID + UUID + u32(9, 2) + SVR_ENTRY + SVR_ENTRY,
    7: OK + u32(0, 1) + u32(3) + xstr("qib_tag") + UUID + UUID + u32(5),
    8: OK + u32(501, 20, 1000000, 4242) + xstr("first") + xstr("second") + xstr(""),
    9: OK + u32(1, 0xFF, 300, 0xFFFFFFC4) + xstr("EST") + xstr("EDT") + u32(107, 10, 4, 0, 2, 0, 0)
       + u32(107, 2, 11, 0, 2, 0, 0),
    10: OK + CLNT_ENTRY,
    11: OK + CLNT_ENTRY_V70,
    12: OK + u32(0) + UUID + UUID,
    13: OK + u32(0) + UUID + UUID + UUID + UUID,
    14: OK + xstr("bak1:bak2"),
    15: OK + xstr("/local/a/b"),
    16: OK + u32(1),
    17: OK + server_entry("/srv/0", 1) + server_entry("/srv/1", 2) + u32(0xFFFFFFFF, 1),
    18: OK + server_entry("/srv/0", 1, True) + u32(0xFFFFFFFF, 0),
    19: HDR_REQ + u32(390518, 2, 2) + UUID + xstr("/qib/a") + PORTS + u32(4242),
    20: HDR_REQ + u32(3, 3) + UUID + UUID + xstr("") + u32(0, 2) + xstr("*-tag=*") + xstr("*") + u32(2, 5),
    21: HDR_REQ + u32(390518, 2, 2) + UUID + xstr("/qib/a"),
    22: HDR_REQ + u32(4242, 1),
    23: HDR_REQ + u32(4242) + UUID,
    24: HDR_REQ + u32(4242) + UUID + u32(3, 42),
    25: HDR_REQ + u32(1) + xstr("qibrpc_server"),
    26: HDR_REQ + xstr("/net/a/b") + u32(7),
    27: HDR_REQ + xstr("builder") + u32(501, 20),
    28: HDR_REQ + HOSTINFO,
    29: HDR_REQ + xstr("farhost"),
    30: HDR_REQ + u32(0, 1024, 0),
    31: HDR_REQ + u32(0, 1088),
    32: LOOKUP_HEAD,
    33: LOOKUP_HEAD + xstr("-tag") + xstr("alpha"),
    34: LOOKUP_HEAD + xstr("-attributes") + xstr("owner") + xstr("bob"),
    35: LOOKUP_HEAD + xstr("-qib_replica") + UUID,
    36: HDR_REQ + u32(3, 3) + UUID + UUID + xstr("-tag=c;"),
    37: HDR_REQ + u32(3, 3) + UUID + UUID + u32(2),
    38: HDR_REQ + u32(3, 3, 0) + xstr("s3cret"),
    39: HDR_REQ + u32(3, 10) + xstr("regsrv2"),
    40: HDR_REQ + u32(3, 12) + xstr(""),
    41: HDR_REQ + u32(3) + xstr("bak1:bak2"),
    42: HDR_REQ + u32(6),
}
for choice, body in brenx.items():
    write("brenx_proto_fuzz", "%02d_sample" % choice, bytes([choice]) + body)
brenx_texts = {
    43: b"7:5,udp:6,tcp",
    45: b"-tag=a;-region=b;-attributes=mode=sync,ro;",
    46: b"\x40\x40regsrv1\nbak1:bak2\n",
    47: b"# regions\nsouth = { bob group:staff %DEFAULT% }\neast = { group:dom/staff }\n"
        b"west = {\n alice\n}\n",
    48: b"\x00mode=sync,ro, owner = bob ;x,,color = red",
}
for choice, body in brenx_texts.items():
    write("brenx_proto_fuzz", "%02d_sample" % choice, bytes([choice]) + body)
# A version-1 zone file of one transition and two types.
tzif = (b"TZif" + b"\0" * 16 + struct.pack(">6I", 0, 0, 0, 1, 2, 8) + struct.pack(">i", 1000000000)
        + b"\x01" + struct.pack(">iBB", -18000, 0, 0) + struct.pack(">iBB", -14400, 1, 4)
        + b"EST\0EDT\0")
write("brenx_proto_fuzz", "44_sample", bytes([44]) + tzif)

# ---- The credential-mapping program (first byte: routine << 1 | stream)

CRED = dict(cred_seeds)
CM_OK = u32(0, 0)
CM_HDR = u32(0x5F5E1000, 1)
GROUP_ENTRY = xstr("staff") + u32(6001) + sid_unix_user(6001)
USER_ENTRY = xstr("alice") + u32(5001) + sid_unix_user(5001)
credmap = [
    ("contact_reply", CM_OK + u32(1, 2)),
    ("null_reply", CM_OK),
    ("credentials_reply", CM_OK + CRED["credentials"]),
    ("user_sid_reply", CM_OK + xstr("S-1-5-21-1-2-3-500")),
    ("user_sid_credentials_reply", CM_OK + USER_ENTRY + GROUP_ENTRY + u32(2) + GROUP_ENTRY + GROUP_ENTRY),
    ("getpw_reply", CM_OK + CRED["passwd_sid"]),
    ("getgr_reply", CM_OK + GROUP_ENTRY),
    ("string_credentials_reply", CM_OK + CRED["string_credentials"]),
    ("string_credentials_sid_reply", CM_OK + CRED["sid_credentials"]),
    ("whole_string_credentials_reply", CM_OK + CRED["whole_credentials"]),
    ("contact_req", CM_HDR + u32(3)),
    ("get_credentials_req", CM_HDR + xstr("alice")),
    ("name_req", CM_HDR + xstr("alice")),
    ("string_credentials_req", CM_HDR + CRED["string_credentials"]),
    ("user_sid_req", CM_HDR + xstr("alice") + u32(0)),
    ("id_req", CM_HDR + u32(5001)),
    ("sid_req", CM_HDR + sid_unix_user(5001)),
    ("lookup_credentials_req", CM_HDR + u32(1) + CRED["credentials"]),
    ("sid_credentials_req", CM_HDR + u32(1) + CRED["sid_credentials"]),
    ("whole_string_credentials_req", CM_HDR + u32(1) + CRED["whole_string_credentials"]),
    ("string_credentials_sid_req", CM_HDR + u32(1) + CRED["string_credentials"]),
]
for choice, (name, body) in enumerate(credmap):
    for stream in (0, 1):
        write("credmap_proto_fuzz", "%02d_%s_%d" % (choice, name, stream),
              bytes([(choice << 1) | stream]) + body)
# A reply of a failed status ends after its header.
write("credmap_proto_fuzz", "05_getpw_refused_0", bytes([5 << 1]) + u32(0, 1063))

# ---- The repository RPC program

UNSERVED = {11, 14, 29, 30, 31, 35, 36, 43, 46, 50, 60, 61, 62}
QIBRPC_SERVED = [p for p in range(1, 87) if p not in UNSERVED]
OID = u32(0x01020304, 0x07080506, 0x090A0B0C, 0x0D0E0F10)
UAB = u32(0xAB000000, 0, 0, 0)
H0 = u32(0, 0, 0)  # the header word, then handle 0 with operation-group code 0
CKOUT = u32(1, 8) + OID + xstr("host") + xstr("/v") + u32(9, 10, 4, 12)
CLTXT = u32(0, 0, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0)
FSTAT = u32(*([0] * 17))
OPEN = u32(0, 1) + UAB + u32(0) + xstr("host") + xstr("/stg/q.qbs") + u32(0)
# Argument and result records of the message tables (the fake's replies).
qibrpc_args = {
    1: u32(0, 7), 3: H0 + u32(7, 8), 6: H0 + u32(7, 3), 7: H0 + u32(7, 1, 0, 2),
    9: H0 + u32(1) + OID + u32(0, 5), 10: H0 + u32(7) + xstr("main"), 15: H0 + u32(3, 1, 0, 4),
    17: H0 + u32(7, 4, 100, 10), 18: H0 + u32(7, 8, 4, 3, 10), 19: H0 + u32(3, 1),
    20: u32(0, 1, 0, 0), 21: H0 + u32(1, 1), 28: H0 + u32(1) + UAB, 32: H0 + u32(7, 100),
    37: H0 + u32(6, 1, 1, 0, 8), 39: H0 + u32(2) + xstr("x"),
    47: H0 + u32(7) + xstr("/main/2") + u32(1, 5, 0), 49: H0 + u32(7, 1) + OID + u32(8, 1, 64),
    54: H0 + u32(1) + CLTXT + u32(64), 55: H0 + u32(7, 0, 8, 1) + xstr("sfx") + u32(64),
    56: H0 + u32(0, 5, 4), 58: OPEN, 71: H0 + u32(7, 1, 3, 2), 72: H0 + u32(1) + OID + u32(1, 3, 2),
    73: H0 + u32(7, 0, 8, 2, 64), 76: b"", 81: H0 + u32(1) + OID + u32(1, 44),
    84: H0 + u32(0, 0, 0), 85: H0 + u32(6, 2, 1, 0, 8), 86: H0 + u32(0, 0, 0),
}
qibrpc_results = {
    1: u32(0, 1, 7), 7: u32(1, 2, 0, 1, 1, 2, 2, 1, 2), 15: u32(1, 2, 0, 1, 1, 4, 2, 1, 2, 2, 101, 102),
    17: u32(100, 1, 2, 10, 0, 5, 0x61006263, 0, 2, 10, 20, 0, 11, 21, 2, 1, 9),
    18: u32(3, 1, 1, 10, 0, 3, 0x78, 0, 0, 1, 12, 22, 0, 1, 8), 21: u32(0, 1, 0),
    26: u32(0, 1, 1700000000, 250000), 32: u32(0, 100) + xstr("name7"), 33: u32(0, 1) + OID,
    55: u32(0, 64) + xstr("/t") + u32(1) + CLTXT, 58: u32(0, 1, 0), 67: u32(0, 1) + CKOUT,
    68: u32(1, 1, 0, 1, 1, 1, 1) + CKOUT, 70: u32(0, 1) + FSTAT,
    71: u32(0, 1) + OID + u32(1, 5, 1, 1007, 1) + FSTAT + u32(1, 1), 74: u32(0, 1, 1, 0, 0, 0),
    81: u32(0, 1, 1, 44, 1, 0, 1, 0, 1, 0, 1, 1, 3, 4, 1) + OID,
    83: u32(1, 1, 0, 4, 1, 7, 6, 0, 100, 5, *([0] * 13)),
}
for i, proc in enumerate(QIBRPC_SERVED):
    args = qibrpc_args.get(proc, H0 + u32(*([0] * 12)))
    result = qibrpc_results.get(proc, u32(*([0] * 24)))
    for stream in (0, 2):
        write("qibrpc_xdr_fuzz", "%02d_args_%d" % (proc, stream), bytes([i, stream]) + args)
        write("qibrpc_xdr_fuzz", "%02d_result_%d" % (proc, stream), bytes([i, stream | 1]) + result)


def requests(*reqs):
    return b"".join(bytes([proc, len(a) >> 8, len(a) & 0xFF]) + a for proc, a in reqs)


qibrpc_requests = {
    "open": requests((1, u32(0, 7)), (58, OPEN), (24, u32(0, 0, 2))),
    "scan": requests((8, H0 + u32(7, 1, 0, 2)), (8, H0 + u32(7, 1, 1, 2)), (8, H0 + u32(7, 1, 1, 2))),
    "scan_closed": requests((48, H0 + u32(4, 1, 0, 1)), (21, H0 + u32(1, 1))),
    "dirents": requests((17, qibrpc_args[17]), (18, qibrpc_args[18])),
    "texts": requests((32, qibrpc_args[32]), (55, qibrpc_args[55]), (54, qibrpc_args[54])),
    "mixed": requests((81, qibrpc_args[81]), (74, H0), (83, H0 + u32(1, 5, 4)), (76, b"")),
}
for name, body in qibrpc_requests.items():
    write("qibrpc_request_fuzz", name, body)


# ---- Operation-log payloads (first byte: the stream; then the code and the
# record).  One payload per code with an empty body (zero words read as
# empty texts, counts and absent records), then payloads of each revision
# family with values in every field.

OPLOG_CODES = [c for c in range(1, 219) if c not in
               (66, 67, 69, 70, 86, 91, 97, 99, 107, 122, 123, 124, 158, 208, 212)]
for code in OPLOG_CODES:
    write("qib_oplog_fuzz", "%03d_zero" % code, bytes([code & 1]) + u32(code) + ZERO_BODY)


def oid(seed):
    b = [(seed + i) & 0xFF for i in range(16)]
    return u32(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3], b[6] << 24 | b[7] << 16 | b[4] << 8 | b[5],
               b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11], b[12] << 24 | b[13] << 16 | b[14] << 8 | b[15])


FSTAT = u32(1, 0o100644, 1, 1001, 20, 4096, 77, 5, 0, 512, 8, 1700000000, 1, 1700000001, 2,
            1700000002, 3)
FSTAT_DB = u32(1, 0o100600, 1, 9, 6, 1, 0x0a0b0c0d, 0, 0x10, 1, 3, 1600000000, 10, 1600000001, 11,
               1600000002, 12, 1600000003, 13)
TV = u32(1700000100, 250)
oplog = {
    "031_mkelem_v2": u32(31) + oid(0x10) + FSTAT + oid(0x20) + xstr("src.c") + oid(0x30) + TV +
                     oid(0x40) + FSTAT + oid(0x50) + FSTAT,
    "076_mkelem_v3": u32(76) + oid(0x10) + FSTAT + oid(0x20) + xstr("src.c") + oid(0x30) + TV +
                     oid(0x40) + FSTAT + oid(0x50) + FSTAT + u32(1),
    "148_mkelem_v4": u32(148) + oid(0x10) + FSTAT_DB + oid(0x20) + xstr("src.c") + oid(0x30) + TV +
                     oid(0x40) + FSTAT_DB + oid(0x50) + FSTAT_DB + u32(1),
    "214_mkelem": u32(214) + oid(0x10) + FSTAT_DB + oid(0x20) + xstr("src.c") + oid(0x30) +
                  oid(0x38) + TV + oid(0x40) + FSTAT_DB + oid(0x50) + FSTAT_DB + u32(1) + oid(0x60) +
                  u32(2),
    "020_modhltype_v2": u32(20) + oid(0x70) + u32(1, 2, 2, 2) + oid(0x71) + oid(0x72) + u32(1, 3),
    "072_modhltype": u32(72) + oid(0x70) + u32(1, 2, 2, 2) + oid(0x71) + oid(0x72) + u32(3, 1),
    "174_mkcheckpoint": u32(174) + oid(1) + xstr("cp") + xstr("desc") + oid(2) + u32(4) +
                        xstr("cfg") + u32(1, 1) + oid(3) + u32(1, 0xFFFFFFF9) + FSTAT_DB +
                        u32(42, 0, 0),
    "173_checkin_do": u32(173) + oid(0x11) + u32(0x12345678) + FSTAT_DB + oid(0x12) + u32(2, 2) +
                      oid(0x80) + oid(0x81) + u32(2) + xstr("obj.o") + u32(0xFFFFFFFF),
    "006_rmattype": u32(6) + oid(0x44),
    "003_modreplica_v2_absent": u32(3) + oid(0x33) + u32(0, 1),
    "003_modreplica_v2": u32(3) + oid(0x33) + u32(1) + xstr("east") + u32(0),
    "004_rnreplica_v2_absent_text": u32(4) + oid(0x34) + u32(0xFFFFFFFF),
    "056_recreplica": u32(56) + oid(1) + u32(1, 1) + oid(9) + u32(77),
    "120_moduser": u32(120) + oid(1) + u32(5) + xstr("jo") + u32(0xFFFFFFFF, 1) + oid(2) +
                   xstr("host") + xstr("") + oid(3),
    "207_modpolicy": u32(207) + oid(1) + u32(1, 0, 2, 2, 5, 1, 28, 0, 1, 1) + u32(0xFFFFFFFF) +
                     u32(0xFFFFFFFF, 6, 1, 0x01020304, 0x7F),
    "098_modactivity_v4": u32(98) + oid(1) + u32(3) + xstr("a") + oid(2) + u32(1, 1) + oid(3) +
                          xstr("b") + xstr("c") + u32(4, 5, 6, 7, 8) + oid(4) + oid(5) + u32(2, 2) +
                          oid(0x90) + oid(0x91),
    "046_mkattr": u32(46) + oid(1) + oid(2) + u32(4) + xstr("value"),
}
for name, body in oplog.items():
    for stream in (0, 1):
        write("qib_oplog_fuzz", "%s_%d" % (name, stream), bytes([stream]) + body)


# ---- Storage-pool program (first byte: record << 1 | stream)

QIBSVR_HDR = u32(0x01020304, 7, 0x0A0B0C0D, 0x33441122, 0x8001A0A1, 0xA2A3A4A5)
qibsvr = {
    1: QIBSVR_HDR + u32(5),
    2: QIBSVR_HDR + xstr("s/a") + xstr("s/bcde"),
    5: QIBSVR_HDR + u32(1) + xstr("acl") + u32(2),
    7: QIBSVR_HDR + xstr("s/a") + u32(0xFFFFFFFF),
    10: QIBSVR_HDR + xstr("s/p/15") + u32(1) + sid_unix_user(500) + sid_unix_user(500) +
        u32(0, 2, 0o755, 64),
    19: QIBSVR_HDR + sid_unix_user(500) + sid_unix_user(500) + u32(0, 0o444, 0, 0, 0, 2) +
        xstr("s/p/1") + xstr("s/p/2"),
    23: u32(9, 1007, 4, 0x0A0B0C0D, 0x33441122, 0x8001A0A1, 0xA2A3A4A5),
    27: u32(3, 0, 9) + xstr("s/p/15/3d"),
    30: u32(4, 0, 1) + xstr("x") + u32(5, 6, 0x5A000000, 999999),
    31: u32(2, 0, 2, 1, 1) + xstr("mode"),
    33: u32(6, 1112, 4),
}
for choice in range(38):
    body = qibsvr.get(choice, u32(0) * 24)
    for stream in (0, 1):
        write("qibsvr_xdr_fuzz", "%02d_sample_%d" % (choice, stream),
              bytes([(choice << 1) | stream]) + body)

# ---- File-transfer records (zephfs_proto_fuzz): choices 0 to 11 the
# records, 12 the receiving end of the stream (two bytes of the size told,
# then the stream).
ZEPHFS_HDR = u32(1700000000, 7)
zephfs = {
    1: ZEPHFS_HDR + u32(3, 0x0A0B0C0D, 0x33441122, 0x8001A0A1, 0xA2A3A4A5),
    2: ZEPHFS_HDR + xstr("s/p/c1"),
    4: ZEPHFS_HDR + u32(1) + xstr("s/p/c1"),
    6: u32(7, 0, 3, 1),
    12: b"\0\5" + u32(0x7A667379, 0, 5) + b"hello",
}
for choice in range(13):
    body = zephfs.get(choice, u32(0) * 40)
    for stream in (0, 1):
        write("zephfs_proto_fuzz", "%02d_sample_%d" % (choice, stream),
              bytes([(choice << 1) | stream]) + body)
