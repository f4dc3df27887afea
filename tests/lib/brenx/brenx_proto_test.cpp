// Broker messages against bytes written by hand from the protocol's tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "brenx/brenx_proto.h"
#include "ks/rpc_msg.h"

namespace {

using bytes = std::vector<unsigned char>;

// Runs a filter in XDR_ENCODE mode over a 4096-byte scratch buffer, then trims the result to
// xdr_getpos, the bytes really written. A refused message comes back empty, so a comparison with
// non-empty expected bytes also catches the failure; pass ok where the refusal itself is what the
// test expects. Messages over 4096 bytes do not fit.
template <class T>
bytes encode(bool_t (*fn)(XDR*, T*), T* v, bool* ok = nullptr) {
    bytes buf(4096);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE);
    const bool r = fn(&x, v);
    if (ok != nullptr) *ok = r;
    buf.resize(r ? xdr_getpos(&x) : 0);
    return buf;
}

// Decodes b into *v after zeroing it. The zeroing matters because XDR allocates a string or array
// only where the pointer is null, and would write through a stale one. It also drops pointers from
// an earlier decode, so release v before reusing it if it holds allocations.
template <class T>
bool decode(bool_t (*fn)(XDR*, T*), const bytes& b, T* v) {
    std::memset(v, 0, sizeof *v);
    XDR x;
    xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(b.data())), b.size(),
                  XDR_DECODE);
    return fn(&x, v);
}

// xdr_free runs the same filter again in XDR_FREE mode, which frees what decoding allocated inside
// *v but not *v itself. A failed decode can leave part of a message allocated, so refused replies
// go through here too.
template <class T>
void release(bool_t (*fn)(XDR*, T*), T* v) {
    xdr_free(ks_xdrproc(fn), reinterpret_cast<char*>(v));
}

// Spells out XDR's four-byte big-endian units whatever the host's byte order. Short strings are
// packed by hand: "/q" is the length 2 followed by 0x2f710000, its two characters and two zero
// bytes of padding.
bytes w(std::initializer_list<std::uint32_t> words) {
    bytes b;
    for (std::uint32_t v : words)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return b;
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Each byte differs, so a swapped field shows in the comparison. The second word on the wire is 07
// 08 05 06: the third member goes out before the second.
const tbs_uuid_t uuid = {{1, 2, 3, 4}, {5, 6}, {7, 8}, 9, 10, {11, 12, 13, 14, 15, 16}};
// time_low; time_hi_and_version << 16 | time_mid; clock bytes and node 0-1; node 2-5.
const bytes uuid_bytes = w({0x01020304, 0x07080506, 0x090a0b0c, 0x0d0e0f10});

TEST(BrenxProto, ContactRequestCarriesStampAboveTwoToThe31AsItsBits) {
    // 0x80000001 does not fit a signed 32-bit integer as a positive value; the expected word has
    // the same bits, so the stamp must pass through without a range check or a change of value.
    brenx_contact_req_t req{{0x80000001u, 7}, 6};
    EXPECT_EQ(encode(xdr_brenx_contact_req_t, &req), w({0x80000001u, 7, 6}));
    brenx_contact_reply_t rep;
    ASSERT_TRUE(decode(xdr_brenx_contact_reply_t, w({0, 1007, 5}), &rep));
    EXPECT_EQ(rep.hdr.status, 1007);
    EXPECT_EQ(rep.version, 5u);  // present whatever the status
}

TEST(BrenxProto, RegisterServerRequest) {
    brenx_register_server_req_t req{};
    req.hdr = {1, 2};
    req.trait = {390518, 2, 2};
    req.uuid = uuid;
    // The member is a plain char*, but encoding only reads the literal. Never pass req to
    // release(): the free pass would try to free the literal.
    req.path = const_cast<char*>("/q");
    req.ports.count = 2;
    // Families travel as codes of the protocol, not as the platform's AF_ values: AF_INET is 1 and
    // AF_INET6 is 2. The list below is therefore 2 for the count, then 2, 5000 and 1, 5001.
    req.ports.ports[0] = {AF_INET6, 5000};
    req.ports.ports[1] = {AF_INET, 5001};
    req.pid = 42;
    const bytes want = cat({w({1, 2, 390518, 2, 2}), uuid_bytes, w({2, 0x2f710000}),
                            w({2, 2, 5000, 1, 5001}), w({42})});
    EXPECT_EQ(encode(xdr_brenx_register_server_req_t, &req), want);
    brenx_register_server_req_t back;
    ASSERT_TRUE(decode(xdr_brenx_register_server_req_t, want, &back));
    EXPECT_STREQ(back.path, "/q");
    EXPECT_EQ(back.ports.ports[0].family, AF_INET6);
    EXPECT_EQ(back.ports.ports[1].port, 5001u);
    release(xdr_brenx_register_server_req_t, &back);
}

TEST(BrenxProto, PortListsKeepTwoEntriesAndRefuseOtherFamilies) {
    // The count may exceed the two slots of the array. Encoding sends the 3 unchanged but only two
    // family and port pairs after it; decoding the same words lowers the count to 2, so a loop
    // over count stays inside ports.
    brenx_server_port_list_t l{3, {{AF_INET, 1}, {AF_INET6, 2}}};
    EXPECT_EQ(encode(xdr_brenx_server_port_list_t, &l), w({3, 1, 1, 2, 2}));
    brenx_server_port_list_t back;
    ASSERT_TRUE(decode(xdr_brenx_server_port_list_t, w({3, 1, 1, 2, 2}), &back));
    EXPECT_EQ(back.count, 2u);
    ASSERT_TRUE(decode(xdr_brenx_server_port_list_t, w({1, 2, 9}), &back));
    EXPECT_EQ(back.ports[1].family, 0);  // not sent: cleared
    // Family code 3 is neither 1 nor 2, so the whole list fails to decode.
    EXPECT_FALSE(decode(xdr_brenx_server_port_list_t, w({1, 3, 9}), &back));
    // AF_UNIX has no code on the wire, so encoding has to fail. The returned bytes are empty in
    // that case, and ok is what tells the test.
    brenx_server_port_list_t bad{1, {{AF_UNIX, 1}, {}}};
    bool ok = true;
    encode(xdr_brenx_server_port_list_t, &bad, &ok);
    EXPECT_FALSE(ok);
}

TEST(BrenxProto, FindReplies) {
    brenx_find_server_reply_t r;
    // A time after the status ends the body.
    ASSERT_TRUE(decode(xdr_brenx_find_server_reply_t, w({0, 0, 77}), &r));
    EXPECT_EQ(r.time, 77);
    EXPECT_EQ(r.ports.count, 0u);
    // A failed status ends the reply.
    ASSERT_TRUE(decode(xdr_brenx_find_server_reply_t, w({0, 1002}), &r));
    EXPECT_EQ(r.hdr.status, 1002);
    // With the status 0 and the time 0, the body goes on: the uuid, one more word, then the port
    // list, here one AF_INET entry with port 6000. Compare the 77 above, where a nonzero time was
    // the last word.
    const bytes full = cat({w({0, 0, 0}), uuid_bytes, w({0}), w({1, 1, 6000})});
    ASSERT_TRUE(decode(xdr_brenx_find_server_reply_t, full, &r));
    EXPECT_EQ(r.ports.ports[0].port, 6000u);
    release(xdr_brenx_find_server_reply_t, &r);
    // This form carries an address word and a port word in place of the port list. The port is
    // 6001 on the wire, but the filter stores it in a sockaddr in network byte order, hence the
    // ntohs.
    brenx_find_server_v70_reply_t v;
    const bytes v70 = cat({w({0, 0, 0}), uuid_bytes, w({0}), w({0, 6001})});
    ASSERT_TRUE(decode(xdr_brenx_find_server_v70_reply_t, v70, &v));
    EXPECT_EQ(ntohs(v.addr.sin_port), 6001);
    release(xdr_brenx_find_server_v70_reply_t, &v);
}

TEST(BrenxProto, ClientListEntriesOfAVersionFiveBroker) {
    clnt_entry_t e{};
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&e.addr);
    v6->sin6_family = AF_INET6;
    // The IPv4-mapped form of 10.1.2.3. The v70 entry has only one word for an address, so the
    // last four bytes go out as 0x0a010203, and decoding must rebuild the ff ff prefix to give the
    // same sixteen bytes.
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
    std::memcpy(&v6->sin6_addr, mapped, 16);
    const bytes b = encode(xdr_clnt_entry_v70_t, &e);
    EXPECT_EQ(bytes(b.begin(), b.begin() + 8), w({0x0a010203, 0}));
    clnt_entry_t back;
    ASSERT_TRUE(decode(xdr_clnt_entry_v70_t, b, &back));
    EXPECT_EQ(
        std::memcmp(&reinterpret_cast<struct sockaddr_in6*>(&back.addr)->sin6_addr, mapped, 16), 0);
    release(xdr_clnt_entry_v70_t, &back);
    // An IPv6 host arrives as address 0.
    const unsigned char v6addr[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(&v6->sin6_addr, v6addr, 16);
    const bytes b6 = encode(xdr_clnt_entry_v70_t, &e);
    EXPECT_EQ(bytes(b6.begin(), b6.begin() + 8), w({0, 0}));
}

TEST(BrenxProto, RemoteBuildReplyIsDecodedWhateverItsStatus) {
    brenx_remote_build_hi_reply_t r;
    // Unlike the find reply, which stops at a failed status, this one carries its four integers
    // and its strings even with status 1001. A filter that stopped early would leave i3 at 0 and
    // s1 null.
    const bytes b = cat({w({0, 1001, 1, 2, 3, 4, 1, 0x61000000, 0, 0})});
    ASSERT_TRUE(decode(xdr_brenx_remote_build_hi_reply_t, b, &r));
    EXPECT_EQ(r.i3, 4);
    EXPECT_STREQ(r.s1, "a");
    release(xdr_brenx_remote_build_hi_reply_t, &r);
}

TEST(BrenxProto, ClientListChunkCountsMustAgree) {
    brenx_clnt_list_get_reply_t r;
    // The fifth word is the count in the body and the sixth the length of the array itself. 0 and
    // 0 agree and pass; 1 and 0 do not and are refused.
    EXPECT_TRUE(decode(xdr_brenx_clnt_list_get_reply_t, w({0, 0, 5, 1, 0, 0}), &r));
    EXPECT_FALSE(decode(xdr_brenx_clnt_list_get_reply_t, w({0, 0, 5, 1, 1, 0}), &r));
    release(xdr_brenx_clnt_list_get_reply_t, &r);
    // A hostile count is bounded by the bytes that arrive.
    EXPECT_FALSE(
        decode(xdr_brenx_clnt_list_get_reply_t, w({0, 0, 5, 1, 0x7fffffff, 0x7fffffff}), &r));
    release(xdr_brenx_clnt_list_get_reply_t, &r);
    // The body claims three entries, the array holds one: refused, and the
    // free pass walks only the entry that arrived.
    const bytes one_entry = w({1, 0x7f000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(
        decode(xdr_brenx_clnt_list_get_reply_t, cat({w({0, 0, 5, 1, 3, 1}), one_entry}), &r));
    // After the refusal, count holds the array's own length, 1, and not the claimed 3. The free
    // pass relies on this, since it would otherwise step past the end of entries.
    EXPECT_EQ(r.count, 1u);
    release(xdr_brenx_clnt_list_get_reply_t, &r);
    // An array longer than the count before it: what was decoded of it is
    // released with the reply (the leak checker sees it otherwise).
    const bytes entry = cat(
        {w({1, 0x7f000001, 371, 1, 1}), bytes{'h', 0, 0, 0}, w({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
    // Both filters fill the same reply type, so one loop serves them. Only the entry bytes differ:
    // the v70 entry starts directly with the address, without the word that precedes it in the
    // newer form.
    for (auto fn : {xdr_brenx_clnt_list_get_reply_t, xdr_brenx_clnt_list_get_v70_reply_t}) {
        const bytes b = fn == xdr_brenx_clnt_list_get_reply_t
                            ? cat({w({0, 0, 5, 1, 0, 1}), entry})
                            : cat({w({0, 0, 5, 1, 0, 1, 0x7f000001, 0, 1, 1}), bytes{'h', 0, 0, 0},
                                   w({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
        EXPECT_FALSE(decode(fn, b, &r));
        EXPECT_EQ(r.count, 1u);
        ASSERT_NE(r.entries, nullptr);
        EXPECT_STREQ(r.entries[0].info.host, "h");
        release(fn, &r);
        // Freeing also resets the pointer, so the reply keeps no dangling array and r can be used
        // for the next filter.
        EXPECT_EQ(r.entries, nullptr);
    }
}

TEST(BrenxProto, ListServersFitsTheCallersBuffer) {
    brenx_server_entry_t es[3] = {};
    const char* names[3] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) {
        es[i].name = names[i];
        es[i].cursor = 10 + i;
        es[i].trait = {390518, 2, 2};
        es[i].ports = {1, {{AF_INET, 7000u + i}, {}}};
        es[i].pid = 100 + i;
    }
    brenx_list_servers_reply_t out{};
    out.entries = es;
    out.count = 3;
    out.complete = 1;
    const bytes b = encode(xdr_brenx_list_servers_reply_t, &out);
    // First entry by hand: name length, name, cursor, trait, ports, uuid, state, pid.
    const bytes first = cat({w({0, 0, 5, 0x616c7068, 0x61000000, 10, 390518, 2, 2, 1, 1, 7000}),
                             w({0, 0, 0, 0, 0, 100})});
    // No count precedes the entries: the first name length follows the two header words. The list
    // ends with 0xFFFFFFFF where another name length would stand, and the complete flag comes
    // last.
    EXPECT_EQ(bytes(b.begin(), b.begin() + first.size()), first);
    EXPECT_EQ(bytes(b.end() - 8, b.end()), w({0xFFFFFFFFu, 1}));
    brenx_list_servers_reply_t small{};
    // Room for the records of "alpha" and "beta" and 8 bytes more, too few for "gamma". The
    // decoder then stops at whole records: complete becomes 0 although the broker sent 1,
    // last_cursor is beta's 11, and bytes_used leaves out the spare 8.
    small.buf_size = brenx_server_rec_size(5) + brenx_server_rec_size(4) + 8;
    // The decode() helper cannot be used here, because it zeroes the reply and buf_size is an
    // input that the filter reads.
    XDR x;
    xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(b.data())), b.size(),
                  XDR_DECODE);
    ASSERT_TRUE(xdr_brenx_list_servers_reply_t(&x, &small));
    EXPECT_EQ(small.complete, 0);
    EXPECT_EQ(small.last_cursor, 11u);
    EXPECT_EQ(small.bytes_used, brenx_server_rec_size(5) + brenx_server_rec_size(4));
    brenx_server_rec_t rec;
    // Only the fixed part of a record is copied out, which avoids relying on the alignment of buf.
    // The name follows at offset BRENX_SERVER_REC_FIXED with its terminator, which name_len does
    // not count.
    std::memcpy(&rec, small.buf, BRENX_SERVER_REC_FIXED);
    EXPECT_EQ(rec.name_len, 5);
    EXPECT_STREQ(small.buf + BRENX_SERVER_REC_FIXED, "alpha");
    release(xdr_brenx_list_servers_reply_t, &small);
}

TEST(BrenxProto, TimeZoneRecord) {
    brenx_tz_info_reply_t r{};
    r.info.version = 1;
    r.info.flags = 0xff;
    r.info.offset = 300;
    r.info.bias = -60;
    std::strcpy(r.info.st_name, "EST");
    std::strcpy(r.info.dt_name, "EDT");
    r.info.dt_trans = {107, 2, 11, 0, 2, 0, 0};
    // The negative bias travels as two's complement, 0xffffffc4 for -60. Each name is a counted
    // string and not its full 64-byte buffer, and the seven zero words are the transition left
    // unset, sent ahead of dt_trans.
    const bytes want = cat({w({0, 0, 1, 0xff, 300, static_cast<std::uint32_t>(-60)}),
                            w({3, 0x45535400, 3, 0x45445400}), w({0, 0, 0, 0, 0, 0, 0}),
                            w({107, 2, 11, 0, 2, 0, 0})});
    EXPECT_EQ(encode(xdr_brenx_tz_info_reply_t, &r), want);
    brenx_tz_info_reply_t back;
    ASSERT_TRUE(decode(xdr_brenx_tz_info_reply_t, want, &back));
    EXPECT_STREQ(back.info.dt_name, "EDT");
    // A 64-character name does not fit its 64-byte buffer with its terminator.
    bytes longname = cat({w({0, 0, 1, 0, 0, 0, 64})});
    longname.resize(longname.size() + 64, 'x');
    EXPECT_FALSE(decode(xdr_brenx_tz_info_reply_t, longname, &back));
}

// Requests of the other procedures, each against its bytes written by hand
// from the message tables.
TEST(BrenxProto, RequestsAgainstTheirTables) {
    const brenx_hdr_req_t hdr{0x80000002u, 9};
    const bytes h = w({0x80000002u, 9});
    const bytes id_bytes = cat({uuid_bytes, uuid_bytes});
    // Each request is encoded as its case is added, and the loop at the end compares them all,
    // with what naming the one that differs. An encoding that fails gives empty bytes and so shows
    // up as a mismatch.
    struct vec {
        const char* what;
        bytes got, want;
    };
    std::vector<vec> cases;

    brenx_find_server_req_t find{hdr, {390514, 3, 1}, uuid, const_cast<char*>("/vobs/x")};
    cases.push_back({"find", encode(xdr_brenx_find_server_req_t, &find),
                     cat({h, w({390514, 3, 1}), uuid_bytes, w({7, 0x2f766f62, 0x732f7800})})});
    brenx_server_idle_req_t idle{hdr, 1234, 1};
    cases.push_back({"idle", encode(xdr_brenx_server_idle_req_t, &idle), cat({h, w({1234, 1})})});
    brenx_server_busy_req_t busy{hdr, 77, uuid};
    cases.push_back(
        {"busy", encode(xdr_brenx_server_busy_req_t, &busy), cat({h, w({77}), uuid_bytes})});
    // The alternate uuid request shares the busy request's struct and layout, so the same object
    // and the same expected bytes serve both filters.
    cases.push_back({"alternate uuid", encode(xdr_brenx_server_alternate_uuid_req_t, &busy),
                     cat({h, w({77}), uuid_bytes})});
    brenx_sched_info_req_t sched{hdr, 5, uuid, {-3, 9}};
    cases.push_back({"scheduling", encode(xdr_brenx_sched_info_req_t, &sched),
                     cat({h, w({5}), uuid_bytes, w({0xfffffffdu, 9})})});
    brenx_toggle_server_restart_req_t toggle{hdr, 1, const_cast<char*>("qibrpc_server")};
    cases.push_back({"toggle", encode(xdr_brenx_toggle_server_restart_req_t, &toggle),
                     cat({h, w({1, 13, 0x71696272, 0x70635f73, 0x65727665, 0x72000000})})});
    brenx_tz_info_req_t tz{hdr, 2007};
    cases.push_back({"time zone", encode(xdr_brenx_tz_info_req_t, &tz), cat({h, w({2007})})});
    brenx_get_local_path_req_t local{hdr, const_cast<char*>("/a"), 4};
    cases.push_back({"local path", encode(xdr_brenx_get_local_path_req_t, &local),
                     cat({h, w({2, 0x2f610000, 4})})});
    brenx_remote_build_hi_req_t hi{hdr, const_cast<char*>("bob"), 100, 20};
    cases.push_back({"remote build", encode(xdr_brenx_remote_build_hi_req_t, &hi),
                     cat({h, w({3, 0x626f6200, 100, 20})})});
    brenx_hostinfo_req_t host{hdr};
    cases.push_back({"host information", encode(xdr_brenx_hostinfo_req_t, &host), h});
    brenx_clnt_list_lookup_req_t lookup{hdr, const_cast<char*>("hostA")};
    cases.push_back({"client list lookup", encode(xdr_brenx_clnt_list_lookup_req_t, &lookup),
                     cat({h, w({5, 0x686f7374, 0x41000000})})});
    brenx_clnt_list_get_req_t chunk{hdr, -1, 50, 7};
    cases.push_back({"client list chunk", encode(xdr_brenx_clnt_list_get_req_t, &chunk),
                     cat({h, w({0xffffffffu, 50, 7})})});
    brenx_list_servers_req_t list{hdr, 3, 8744};
    cases.push_back(
        {"list servers", encode(xdr_brenx_list_servers_req_t, &list), cat({h, w({3, 8744})})});
    brenx_registry_get_req_t get{hdr, 2, 3, {uuid, uuid}, const_cast<char*>("r1"), 0, 10};
    const bytes get_bytes = cat({h, w({2, 3}), id_bytes, w({2, 0x72310000, 0, 10})});
    cases.push_back({"registry get", encode(xdr_brenx_registry_get_req_t, &get), get_bytes});
    // This request begins with a complete registry get request, so get_bytes is its prefix. "-tag"
    // fills its word exactly and needs no padding, while "x" takes three zero bytes.
    brenx_registry_findbystring_req_t bystring{get, const_cast<char*>("-tag"),
                                               const_cast<char*>("x")};
    cases.push_back({"registry find by string",
                     encode(xdr_brenx_registry_findbystring_req_t, &bystring),
                     cat({get_bytes, w({4, 0x2d746167, 1, 0x78000000})})});
    brenx_registry_remove_req_t remove{hdr, 2, 3, {uuid, uuid}, 42};
    cases.push_back({"registry remove", encode(xdr_brenx_registry_remove_req_t, &remove),
                     cat({h, w({2, 3}), id_bytes, w({42})})});
    for (const vec& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // A string longer than its bound fails the message.
    std::string long_name(64, 'n');
    // 64 characters are over the bound for this name. The filter must fail and not send a
    // shortened name, which could match another host.
    brenx_clnt_list_lookup_req_t too_long{hdr, long_name.data()};
    bool ok = true;
    encode(xdr_brenx_clnt_list_lookup_req_t, &too_long, &ok);
    EXPECT_FALSE(ok);
}

TEST(BrenxProto, HostInformationReply) {
    // Host "h1", the options "-no_servers", the eight strings between absent.
    const bytes b = w({0, 0, 1, 2, 0x68310000, 0, 0, 0, 0, 0, 0, 0, 0, 1, 11, 0x2d6e6f5f,
                       0x73657276, 0x65727300});
    // Each string here is optional: a flag word, then length and characters only if the flag is 1.
    // An absent one decodes to null, not to "", and encoding r again must turn null back into a
    // single 0 to reproduce b.
    brenx_hostinfo_reply_t r;
    ASSERT_TRUE(decode(xdr_brenx_hostinfo_reply_t, b, &r));
    EXPECT_STREQ(r.info.host, "h1");
    EXPECT_EQ(r.info.product, nullptr);
    EXPECT_EQ(r.info.reserved, nullptr);
    EXPECT_STREQ(r.info.options, "-no_servers");
    EXPECT_EQ(encode(xdr_brenx_hostinfo_reply_t, &r), b);
    release(xdr_brenx_hostinfo_reply_t, &r);
    // A host name of 256 bytes is refused.
    bytes big = w({0, 0, 1, 256});
    big.resize(big.size() + 256, 'h');
    EXPECT_FALSE(decode(xdr_brenx_hostinfo_reply_t, big, &r));
    release(xdr_brenx_hostinfo_reply_t, &r);
}

TEST(BrenxProto, RegistryLookupReplyInBothModes) {
    brenx_registry_get_reply_t r;
    // The third word selects the mode. In mode 1 one entry follows behind a presence flag: handle
    // 5, then the five characters "-a=b;" padded to two words.
    const bytes one = cat(
        {w({0, 0, 1}), uuid_bytes, uuid_bytes, w({9, 1, 5, 5, 0x2d613d62, 0x3b000000}), w({3})});
    ASSERT_TRUE(decode(xdr_brenx_registry_get_reply_t, one, &r));
    ASSERT_NE(r.single, nullptr);
    EXPECT_EQ(r.single->handle, 5u);
    release(xdr_brenx_registry_get_reply_t, &r);
    // In mode 2 a counted array takes the place of the single entry: count 1, handle 6 and a text
    // of length 0. Such a text decodes to an allocated "" and not to null, so it can be read
    // without a check.
    const bytes many = cat({w({0, 0, 2}), uuid_bytes, uuid_bytes, w({0, 1, 6, 0})});
    ASSERT_TRUE(decode(xdr_brenx_registry_get_reply_t, many, &r));
    ASSERT_EQ(r.count, 1u);
    EXPECT_STREQ(r.entries[0].text, "");
    release(xdr_brenx_registry_get_reply_t, &r);
}

}  // namespace
