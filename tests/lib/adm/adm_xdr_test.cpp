// The administration program's requests and replies against bytes written
// by hand.
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../credmap/wire_bytes.h"
#include "../xdr_wire.h"
#include "adm/adm_proto.h"

namespace {

using wire_bytes::bytes;
using wire_bytes::words;
using wire_bytes::operator+;

// A string8: its length (-1 for none), the bytes padded to four.
bytes str8(const char* s) {
    // On the wire a null string is the length word 0xffffffff with nothing after it, which keeps
    // it distinct from an empty text.
    if (s == nullptr) return words({0xffffffffu});
    return wire_bytes::text(s);
}

// Sixteen bytes with a mark at each end: 0x81 gives 81, fourteen zeros, 30. The first byte tells
// one uuid from another; the last shows that the whole of it was carried and not shifted.
bytes uuid_bytes(std::uint8_t first) {
    bytes b(16, 0);
    b[0] = first;
    b[15] = 0x30;
    return b;
}

// Copies the wire bytes straight over the struct, so a test using it also relies on the struct's
// memory order being the wire order. The copy takes sizeof u bytes, which must not exceed the 16
// in b.
tbs_uuid_t uuid_of(std::uint8_t first) {
    tbs_uuid_t u{};
    const bytes b = uuid_bytes(first);
    std::memcpy(&u, b.data(), sizeof u);
    return u;
}

// A counted char array, in which each character fills a word of its own, unlike str8, which packs
// them. "ab" becomes 2, 0x61, 0x62, twelve bytes in all. The inner cast to an unsigned byte keeps
// a character above 0x7f from being sign-extended into the upper bytes.
bytes chars(const std::string& s) {
    bytes b = words({static_cast<std::uint32_t>(s.size())});
    for (char c : s) b = b + words({static_cast<std::uint32_t>(static_cast<std::uint8_t>(c))});
    return b;
}

using xdr_wire::decode;
using xdr_wire::encode;
using xdr_wire::release;

const bytes head = words({0, 1});  // flags 0, then the handle's bool alone

// Each request is filled by position and its encoding compared with the whole expected byte
// string, so a missing, extra or swapped field shows. The numbers within one request differ where
// their order matters.
TEST(AdmXdr, RequestsCarryTheHandleBoolAloneAfterTheFlags) {
    // The const_cast is there because the members are plain char pointers; encoding reads the
    // literal and does not write to it.
    adm_view_get_info_req_t info{{0, TRUE}, nullptr, const_cast<char*>("/views/v1.vws")};
    // A direct handle sends no host: length -1, then the path.
    EXPECT_EQ(encode(xdr_adm_view_get_info_V1_over, &info),
              head + words({0xffffffffu}) + str8("/views/v1.vws"));

    adm_log_get_req_t get{{0, TRUE}, 7, 20, 1};
    EXPECT_EQ(encode(xdr_adm_log_get_if_V1_over, &get), head + words({7, 20, 1}));

    // An optional value is a bool word followed, when it is 1, by the value itself: here 1 and
    // then the sixteen uuid bytes.
    adm_view_vrfy_stg_path_req_t vrfy{{0, TRUE}, nullptr, const_cast<char*>("/s"),
                                      {TRUE, uuid_of(0x81)}};
    EXPECT_EQ(encode(xdr_adm_view_vrfy_stg_path_V1_over, &vrfy),
              head + words({0xffffffffu}) + str8("/s") + words({1}) + uuid_bytes(0x81));

    // The inner pair is flattened into two plain words, 3 and 1700000000, with no bool before it,
    // and the 50 follows directly.
    adm_rinfo_get_req_t rget{{0, TRUE}, {3, 1700000000}, 50};
    EXPECT_EQ(encode(xdr_adm_rinfo_get_V1_over, &rget), head + words({3, 1700000000, 50}));

    char a[] = "ab", b[] = "";
    // Each length travels twice, once as a size field and again as the count in front of its
    // characters: 2, 0, then 2, 'a', 'b', then 0.
    adm_prop_set_two_req_t set{{0, TRUE}, 2, 0, {2, a}, {0, b}};
    EXPECT_EQ(encode(xdr_adm_prop_set_region_names_if_V1_over, &set),
              head + words({2, 0}) + chars("ab") + chars(""));

    credutl_sid_credentials_t creds{};
    // The null pointer and the absent uuid each become a single 0 word. A null pointer to a
    // structure is thus a false bool, while a null string is the length -1.
    adm_stg_view_delete_req_t del{{0, TRUE}, nullptr, {FALSE, {}}, const_cast<char*>("/v")};
    EXPECT_EQ(encode(xdr_adm_stg_view_delete_if_V1_over, &del), head + words({0, 0}) + str8("/v"));
    (void)creds;

    // Procedure 1 has no handle: the flags and the value.
    adm_contact_req_t contact{0, 42};
    EXPECT_EQ(encode(xdr_admin_contact_call_V1_over, &contact), words({0, 42}));
}

TEST(AdmXdr, ARequestWithAReservedFlagBitDoesNotDecode) {
    // The well-formed request is decoded first. It differs from the bad ones below in the flags
    // word alone, so their refusal can be put down to the flags.
    adm_view_get_info_req_t info{};
    EXPECT_TRUE(decode(xdr_adm_view_get_info_V1_over, head + str8("h") + str8("/p"), &info));
    EXPECT_STREQ(info.host, "h");
    EXPECT_STREQ(info.path, "/p");
    release(xdr_adm_view_get_info_V1_over, &info);
    // The lowest bit, the highest bit and all eight bits of the low byte.
    for (std::uint32_t flags : {1u, 0x80u, 0xffu}) {
        adm_view_get_info_req_t bad{};
        EXPECT_FALSE(decode(xdr_adm_view_get_info_V1_over,
                            words({flags, 1}) + str8("h") + str8("/p"), &bad))
            << flags;
        // A decode that fails part of the way may already have allocated strings, so release
        // follows a failure too. The zeroed start value leaves null pointers in the fields that
        // were not reached.
        release(xdr_adm_view_get_info_V1_over, &bad);
    }
    // Bits above the low byte are not the decoder's business.
    adm_head_req_t high{};
    EXPECT_TRUE(decode(xdr_adm_log_list_if_V1_over, words({0x100, 1}), &high));
    adm_contact_req_t contact{};
    // The flag check also holds for the procedure that carries no handle.
    EXPECT_FALSE(decode(xdr_admin_contact_call_V1_over, words({2, 42}), &contact));
}

// The list replies here are a first word, an optional count, then an optional array with a length
// of its own. The words 0, 1, 2, 1, 2 read: first word 0, count present, count 2, array present,
// length 2.
TEST(AdmXdr, ListReplies) {
    // n = 0 and no array: a count of 0 and a null array.
    adm_log_get_reply_t empty{};
    ASSERT_TRUE(decode(xdr_adm_log_get_if_V1_back, words({0, 1, 0, 0}), &empty));
    EXPECT_EQ(empty.entries.count, 0u);
    EXPECT_EQ(empty.entries.items, nullptr);
    EXPECT_EQ(empty.entries.n.value, 0);

    // One log entry on the wire: pid, time, a text, a word and a second text. Sending it twice
    // makes the checks on items[1] depend on the first entry having been consumed to its exact
    // end.
    const bytes entry = words({4711, 1700000001}) + str8("svc") + words({3}) + str8("started");
    adm_log_get_reply_t two{};
    ASSERT_TRUE(decode(xdr_adm_log_get_if_V1_back,
                       words({0, 1, 2, 1, 2}) + entry + entry, &two));
    // An ASSERT, since the lines below index items[1].
    ASSERT_EQ(two.entries.count, 2u);
    EXPECT_EQ(two.entries.items[1].pid, 4711);
    EXPECT_EQ(two.entries.items[1].time, 1700000001);
    EXPECT_STREQ(two.entries.items[1].text2, "started");
    // What decodes encodes to the same bytes.
    EXPECT_EQ(encode(xdr_adm_log_get_if_V1_back, &two), words({0, 1, 2, 1, 2}) + entry + entry);
    release(xdr_adm_log_get_if_V1_back, &two);

    // An array longer than the count sent before it, or without a count.
    adm_log_get_reply_t over{};
    // The count is 1 and the array length 2.
    EXPECT_FALSE(decode(xdr_adm_log_get_if_V1_back, words({0, 1, 1, 1, 2}) + entry + entry, &over));
    release(xdr_adm_log_get_if_V1_back, &over);
    adm_log_get_reply_t no_n{};
    // The count's bool is 0, yet an array of one entry follows.
    EXPECT_FALSE(decode(xdr_adm_log_get_if_V1_back, words({0, 0, 1, 1}) + entry, &no_n));
    release(xdr_adm_log_get_if_V1_back, &no_n);

    // A count claimed far beyond the bytes sent fails without taking memory
    // for it.
    adm_rinfo_list_reply_t huge{};
    // Count and array length agree at 0x7fffffff, so comparing the two cannot reject this reply.
    // It is the data, ending two words later, that has to stop the decoder.
    EXPECT_FALSE(decode(xdr_adm_rinfo_list_V1_back,
                        words({0, 1, 0x7fffffff, 1, 0x7fffffff, 1, 2}), &huge));
    release(xdr_adm_rinfo_list_V1_back, &huge);

    adm_rinfo_get_reply_t recs{};
    ASSERT_TRUE(decode(xdr_adm_rinfo_get_V1_back,
                       words({0, 1, 1, 1, 1}) + str8("used") + str8("12"), &recs));
    EXPECT_STREQ(recs.records.items[0].key, "used");
    EXPECT_STREQ(recs.records.items[0].value, "12");
    release(xdr_adm_rinfo_get_V1_back, &recs);
}

// These replies carry two bounds, two optional lengths and then the texts, each with its own
// count. A text has to pass several limits at once: the bound in the reply, the length sent for it
// and the size the caller has room for.
TEST(AdmXdr, CountedTextReplies) {
    // bound1 4, bound2 8, lengths 3 and 0, "abc" and "".
    const bytes good = words({0, 4, 8, 1, 3, 1, 0}) + chars("abc") + chars("");
    adm_prop_get_two_reply_t r{};
    // The caps are set before decoding because they are the caller's own sizes and do not come
    // from the wire. Here -1 sets no limit, whereas 0 is a real size, used as such for the empty
    // text further down.
    r.cap1 = r.cap2 = -1;
    ASSERT_TRUE(decode(xdr_adm_prop_get_region_names_if_V1_back, good, &r));
    EXPECT_EQ(r.bound1, 4u);
    // The string is built from the count, since a counted text need not end in a terminator.
    EXPECT_EQ(std::string(r.text1.text, r.text1.count), "abc");
    EXPECT_EQ(r.text2.count, 0u);
    // The caps leave no trace in the encoding: the result equals the bytes that came in.
    EXPECT_EQ(encode(xdr_adm_prop_get_region_names_if_V1_back, &r), good);
    release(xdr_adm_prop_get_region_names_if_V1_back, &r);

    // One refused reply: a label for the failure message, the bytes, and the size the caller
    // claims for the first text.
    struct c {
        const char* what;
        bytes b;
        std::int64_t cap1;
    };
    const c bad[] = {
        // The first text longer than bound1.
        {"past bound1", words({0, 2, 8, 1, 3, 1, 0}) + chars("abc") + chars(""), -1},
        // Longer than the size the caller sent, though within the bound.
        {"past the caller's size", good, 2},
        // A length claiming more than the text holds.
        {"length past the text", words({0, 4, 8, 1, 4, 1, 0}) + chars("abc") + chars(""), -1},
        // A count claimed far beyond the bytes sent.
        {"count beyond the data", words({0, 0xffffffffu, 8, 1, 3, 1, 0, 0xfffffff0u, 'a'}), -1},
    };
    for (const c& k : bad) {
        adm_prop_get_two_reply_t x{};
        x.cap1 = k.cap1;
        // The second text stays unlimited, so a refusal can come from the first one alone.
        x.cap2 = -1;
        EXPECT_FALSE(decode(xdr_adm_prop_get_region_names_if_V1_back, k.b, &x)) << k.what;
        release(xdr_adm_prop_get_region_names_if_V1_back, &x);
    }
    // Exactly the caller's size fits.
    adm_prop_get_two_reply_t fit{};
    // Three characters fit a size of 3 and none fit a size of 0: counted texts need no room for a
    // terminator.
    fit.cap1 = 3;
    fit.cap2 = 0;
    EXPECT_TRUE(decode(xdr_adm_prop_get_region_names_if_V1_back, good, &fit));
    release(xdr_adm_prop_get_region_names_if_V1_back, &fit);

    adm_prop_get_one_reply_t one{};
    one.cap = 5;
    EXPECT_TRUE(decode(xdr_adm_prop_get_executables_directory_if_V1_back,
                       words({0, 16, 1, 5}) + chars("/opt/"), &one));
    release(xdr_adm_prop_get_executables_directory_if_V1_back, &one);
    adm_prop_get_one_reply_t six{};
    // The bound of 16 would admit six characters, so it is the caller's size of 5 that refuses
    // them.
    six.cap = 5;
    EXPECT_FALSE(decode(xdr_adm_prop_get_executables_directory_if_V1_back,
                        words({0, 16, 1, 6}) + chars("/opt/x"), &six));
    release(xdr_adm_prop_get_executables_directory_if_V1_back, &six);
}

TEST(AdmXdr, TheStringOfAViewCreationFitsTheCallersBuffer) {
    const bytes b = words({0, 9}) + str8("/v/a.vws");
    adm_stg_view_create_reply_t fits{};
    fits.cap = 9;  // eight characters and the terminator
    ASSERT_TRUE(decode(xdr_adm_stg_view_create_if_V1_back, b, &fits));
    EXPECT_STREQ(fits.text, "/v/a.vws");
    release(xdr_adm_stg_view_create_if_V1_back, &fits);
    adm_stg_view_create_reply_t small{};
    // Eight bytes would hold the characters but not the terminator. This reply is a string, so it
    // needs one byte more than a counted text of the same length.
    small.cap = 8;
    EXPECT_FALSE(decode(xdr_adm_stg_view_create_if_V1_back, b, &small));
    release(xdr_adm_stg_view_create_if_V1_back, &small);
}

TEST(AdmXdr, ViewInformationReply) {
    // uuid, string credentials (user, group, one group), mode, an access
    // vector of one record, text mode, flags.
    const bytes creds = str8("alice") + str8("staff") + words({1}) + str8("dev");
    // Four words and three texts. The second word, 7, is what the test reads back as the record's
    // kind.
    const bytes record = words({1, 7, 0, 1700000000}) + str8("alice") + str8("staff") + str8("<>");
    // A 1 stands before each optional part. The three ones ahead of the record are the vector's
    // presence, its len and the length of the array inside it. The last four words are text mode 3
    // and flags 5, each after its bool.
    const bytes b = words({0, 1}) + uuid_bytes(0x81) + words({1}) + creds + words({1, 0755}) +
                    words({1, 1, 1}) + record + words({1, 3, 1, 0x5});
    adm_view_get_info_reply_t r{};
    ASSERT_TRUE(decode(xdr_adm_view_get_info_V1_back, b, &r));
    EXPECT_STREQ(r.creds.value.user_name, "alice");
    EXPECT_STREQ(r.creds.value.groups[0], "dev");
    EXPECT_EQ(r.mode.value, 0755u);
    ASSERT_EQ(r.access.value.len, 1u);
    EXPECT_EQ(r.access.value.infos[0].kind, 7);
    EXPECT_STREQ(r.access.value.infos[0].text, "<>");
    EXPECT_EQ(r.text_mode.value, 3);
    EXPECT_EQ(r.flags.value, 5u);
    EXPECT_EQ(encode(xdr_adm_view_get_info_V1_back, &r), b);
    release(xdr_adm_view_get_info_V1_back, &r);
    // An access array longer than the vector's count.
    const bytes over = words({0, 0, 0, 0, 1, 0, 2}) + record + record + words({0, 0});
    adm_view_get_info_reply_t x{};
    EXPECT_FALSE(decode(xdr_adm_view_get_info_V1_back, over, &x));
    release(xdr_adm_view_get_info_V1_back, &x);
}

TEST(AdmXdr, TeskSettingsRoundTrip) {
    adm_prop_set_tesk_settings_req_t req{{0, TRUE}, 9, {TRUE, {}}};
    // A different value in each word, so that a dropped or swapped one would show. Word 16 holds
    // 116.
    for (int i = 0; i < ADM_TESK_SETTINGS_WORDS; ++i) req.settings.value.words[i] = 100u + i;
    bytes want = head + words({9, 1});
    // The settings are a fixed array: the words follow the bool with no length in front of them.
    for (int i = 0; i < ADM_TESK_SETTINGS_WORDS; ++i)
        want = want + words({static_cast<std::uint32_t>(100 + i)});
    EXPECT_EQ(encode(xdr_adm_prop_set_tesk_settings_if_V1_over, &req), want);
    adm_prop_set_tesk_settings_req_t back{};
    ASSERT_TRUE(decode(xdr_adm_prop_set_tesk_settings_if_V1_over, want, &back));
    EXPECT_EQ(back.settings.value.words[16], 116u);
    // One word short.
    adm_prop_set_tesk_settings_req_t short_one{};
    // Cutting four bytes takes off exactly the last settings word.
    EXPECT_FALSE(decode(xdr_adm_prop_set_tesk_settings_if_V1_over,
                        bytes(want.begin(), want.end() - 4), &short_one));
}

}  // namespace

namespace {

TEST(AdmXdr, RequestsAndRepliesOfTheOtherShapes) {
    // 0x2c: opt uuid, string8, opt sid credentials (absent), opt uuid
    // (absent), string8, mode, string8 (null), the caller's buffer size.
    adm_stg_view_create_req_t create{};
    create.head = {0, TRUE};
    create.uuid1 = {TRUE, uuid_of(0x81)};
    create.text1 = const_cast<char*>("/v/a.vws");
    create.text2 = const_cast<char*>("t2");
    create.mode = 0755;
    create.size = 1024;
    EXPECT_EQ(encode(xdr_adm_stg_view_create_if_V1_over, &create),
              head + words({1}) + uuid_bytes(0x81) + str8("/v/a.vws") + words({0, 0}) +
                  str8("t2") + words({0755, 0xffffffffu, 1024}));

    // 0x18: null host, path, the oid present, no uuid.
    adm_qib_ob_vrfy_stg_path_req_t qvrfy{{0, TRUE}, nullptr, const_cast<char*>("/q"),
                                         {TRUE, uuid_of(0x44)}, {}};
    EXPECT_EQ(encode(xdr_adm_qib_ob_vrfy_stg_path_V1_over, &qvrfy),
              head + words({0xffffffffu}) + str8("/q") + words({1}) + uuid_bytes(0x44) +
                  words({0}));

    // 0x1b: the two uuids are not optional; the time is one word.
    adm_rinfo_open_req_t open{{0, TRUE}, const_cast<char*>("/v"), uuid_of(1), uuid_of(2),
                              1700000000};
    EXPECT_EQ(encode(xdr_adm_rinfo_open_V1_over, &open),
              head + str8("/v") + uuid_bytes(1) + uuid_bytes(2) + words({1700000000}));

    // 6: session, location, time.
    adm_log_position_req_t pos{{0, TRUE}, 3, 2, 1700000002};
    EXPECT_EQ(encode(xdr_adm_log_position_if_V1_over, &pos), head + words({3, 2, 1700000002}));

    // Replies: contact, the path check, the tesk settings.
    adm_contact_reply_t contact{};
    ASSERT_TRUE(decode(xdr_admin_contact_call_V1_back, words({0, 1, 42}), &contact));
    EXPECT_EQ(contact.value.value, 42u);
    adm_view_vrfy_stg_path_reply_t vrfy{};
    // After the first word come the verdict, present with value 2, and the uuid, present with its
    // sixteen bytes.
    ASSERT_TRUE(decode(xdr_adm_view_vrfy_stg_path_V1_back,
                       words({0, 1, 2, 1}) + uuid_bytes(0x81), &vrfy));
    EXPECT_EQ(vrfy.verdict.value, 2);
    EXPECT_EQ(std::memcmp(&vrfy.uuid.value, uuid_bytes(0x81).data(), 16), 0);
    bytes tesk = words({0, 1, 9, 1});
    for (int i = 0; i < ADM_TESK_SETTINGS_WORDS; ++i)
        tesk = tesk + words({static_cast<std::uint32_t>(i)});
    adm_prop_get_tesk_settings_reply_t settings{};
    ASSERT_TRUE(decode(xdr_adm_prop_get_tesk_settings_if_V1_back, tesk, &settings));
    EXPECT_EQ(settings.word.value, 9u);
    EXPECT_EQ(settings.settings.value.words[16], 16u);
}

}  // namespace
