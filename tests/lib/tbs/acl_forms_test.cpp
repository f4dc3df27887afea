// ACL and role-map wire forms, text files and plain-record copies.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "acl_fixture.h"
#include "ks/stg.h"

namespace {

// Bit0 and Bit1 together equal the first mask of gmap, so 0x3 can be written as Read. The last
// mask adds three higher bits to these two, which is why the Full vocabulary below has five names.
const tbs_acl_perm_set_flag_t perms[] = {{"Bit0", 0x1}, {"Bit1", 0x2}};
const tbs_acl_generic_map_t gmap{0x3, 0x0, 0x0, 0x00070003};

// Runs an XDR encoder into a 64 KiB buffer and returns the result as 32-bit words, so tests can
// compare wire forms word by word. XDR output comes in big-endian units of four bytes: 00 00 00 05
// becomes 5. A failed encode is recorded, and whatever was written so far is still returned.
std::vector<std::uint32_t> encode_words(bool_t (*proc)(XDR*, void*), void* obj) {
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, obj));
    const u_int n = xdr_getpos(&x);
    xdr_destroy(&x);
    std::vector<std::uint32_t> out;
    for (u_int i = 0; i + 4 <= n; i += 4) {
        // Read as unsigned bytes, since a plain char of 0xFF could be sign-extended and spoil the
        // neighbouring bytes of the word.
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data() + i);
        out.push_back(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                      std::uint32_t{b[2]} << 8 | b[3]);
    }
    return out;
}

// Makes the compiler match the object to its XDR proc before both types are erased for the shared
// body.
template <typename T>
std::vector<std::uint32_t> encode(bool_t (*proc)(XDR*, T*), T* obj) {
    return encode_words(reinterpret_cast<bool_t (*)(XDR*, void*)>(proc), obj);
}

// The inverse of encode_words(): the shift runs from 24 down to 0, so the high byte goes out
// first.
std::vector<char> to_bytes(const std::vector<std::uint32_t>& words) {
    std::vector<char> out;
    for (std::uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(w >> s));
    return out;
}

// The stream is exactly as long as the bytes given, so a proc that reads past them fails. The
// result is returned rather than asserted because several tests expect a refusal. Whatever the
// proc stored in obj is the caller's to free.
template <typename T>
bool decode(bool_t (*proc)(XDR*, T*), const std::vector<char>& bytes, T* obj) {
    XDR x;
    xdrmem_create(&x, const_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()),
                  XDR_DECODE);
    const bool ok = proc(&x, obj) != 0;
    xdr_destroy(&x);
    return ok;
}

// Holds a text file for the parsers, which take a path, and removes it when the test scope ends.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/acltextXXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // mkstemp is used for its unique name; the descriptor is closed because the text is
        // written through the path.
        close(fd);
        path_ = name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a parser opens it.
        std::ofstream(path_) << text;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace

// ---- XDR -----------------------------------------------------------------------

TEST_F(AclTest, SidAclHandleWire) {
    // The leading word is a null flag here: 1 for no ACL, 0 for an ACL, which is then followed by
    // its entry count. The name ACL and the role map below use the opposite sense, 1 for present.
    tbs_sid_acl_h_t none = nullptr;
    EXPECT_EQ(encode(xdr_tbs_sid_acl_h_t, &none), (std::vector<std::uint32_t>{1}));
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    EXPECT_EQ(encode(xdr_tbs_sid_acl_h_t, &acl), (std::vector<std::uint32_t>{0, 0}));

    // A user entry that still carries a domain text sends it as absent.
    tbs_sid_acl_id_t u = user(9);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u, 0x5), 0);
    // Reaches into the stored entry to plant a text that a user id does not need. It comes from
    // the library's allocator because the ACL owns the field.
    tbs_acl_cooked_ent_t& e = acl->cooked->entries[0];
    stg_free(e.id.domain);
    e.id.domain = stg_strdup("leftover");
    std::vector<std::uint32_t> w = encode(xdr_tbs_sid_acl_h_t, &acl);
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[1], 1u);           // count
    EXPECT_EQ(w[2], 1u);           // kind
    EXPECT_EQ(w[3], 0xFFFFFFFFu);  // domain absent
    tbs_sid_acl_h_t back = nullptr;
    ASSERT_TRUE(decode(xdr_tbs_sid_acl_h_t, to_bytes(w), &back));
    ASSERT_EQ(tbs_sid_acl_num_entries(back), 1u);
    EXPECT_EQ(back->cooked->entries[0].id.domain, nullptr);
    EXPECT_EQ(back->cooked->entries[0].id.name, nullptr);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&acl, &back), 1);
    // Freeing through XDR moves no data, so the stream needs no buffer; the proc walks the object,
    // releases it and sets the handle to null.
    XDR fr;
    xdrmem_create(&fr, nullptr, 0, XDR_FREE);
    xdr_tbs_sid_acl_h_t(&fr, &back);
    EXPECT_EQ(back, nullptr);
    tbs_sid_acl_free(&acl);
}

// Sends 120 entries in three calls. Encoding takes up to 50 entries from out.cursor and moves the
// cursor itself, through 0, 50 and 100, then back to 0 once the last 20 are sent.
TEST_F(AclTest, FragmentsOfFiftyRebuildTheAcl) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    for (int i = 0; i < 120; ++i) {
        tbs_sid_acl_id_t u = user(1000 + i);
        // The mask i + 1 is nonzero and differs per entry, so a misplaced entry would show in the
        // comparison.
        ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u, static_cast<std::uint32_t>(i + 1)), 0);
    }
    tbs_sid_acl_fragment_t out{acl, 0, 0};
    tbs_sid_acl_fragment_t in{nullptr, 0, 0};
    const std::uint32_t cursors[] = {0, 50, 100};
    const std::uint32_t sizes[] = {50, 50, 20};
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(out.cursor, cursors[call]);
        std::vector<std::uint32_t> w = encode(xdr_tbs_sid_acl_fragment_t, &out);
        ASSERT_GE(w.size(), 3u);
        EXPECT_EQ(w[0], 0u);
        EXPECT_EQ(w[1], sizes[call]);
        EXPECT_EQ(w[2], 120u);
        ASSERT_TRUE(decode(xdr_tbs_sid_acl_fragment_t, to_bytes(w), &in)) << call;
        // The receiving side has to advance its own cursor by the number of entries received, so
        // that the next fragment continues behind them.
        in.cursor += sizes[call];
    }
    EXPECT_EQ(out.cursor, 0u);
    // Compared in both directions, so a one-sided check that merely found one ACL's entries in the
    // other would not be enough.
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&acl, &in.acl), 1);
    EXPECT_EQ(tbs_sid_acl_cmp_acl(&in.acl, &acl), 1);
    tbs_sid_acl_free(&in.acl);
    tbs_sid_acl_free(&acl);
}

TEST_F(AclTest, HostileFragmentCountsAreRefused) {
    // Builds a fragment by hand: null flag 0, the entries in this fragment and the total of the
    // transfer, then n copies of one six-word entry. The copies are identical, yet the accepted
    // transfer counts 4, so decoding does not fold duplicates.
    auto fragment = [](std::uint32_t n, std::uint32_t total) {
        std::vector<std::uint32_t> w{0, n, total};
        for (std::uint32_t i = 0; i < n; ++i)
            w.insert(w.end(), {4, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, 0, 1});
        return to_bytes(w);
    };
    // Each case decodes a good first fragment and then a second one. In the second row 2 + 3 = 5
    // exceeds the total of 4; in the third the counts fit, but the total moves from 4 to 9.
    struct Case {
        std::uint32_t first_n, first_total, second_n, second_total;
        bool second_ok;
    } cases[] = {
        {2, 4, 2, 4, true},   // the honest transfer
        {2, 4, 3, 4, false},  // runs past the total
        {2, 4, 2, 9, false},  // the total changes
    };
    for (const Case& c : cases) {
        tbs_sid_acl_fragment_t in{nullptr, 0, 0};
        ASSERT_TRUE(decode(xdr_tbs_sid_acl_fragment_t, fragment(c.first_n, c.first_total), &in));
        in.cursor += c.first_n;
        EXPECT_EQ(decode(xdr_tbs_sid_acl_fragment_t, fragment(c.second_n, c.second_total), &in),
                  c.second_ok);
        // A refused fragment leaves the 2 entries already received in place, and the partial ACL
        // still has to be freed.
        EXPECT_EQ(tbs_sid_acl_num_entries(in.acl), c.second_ok ? 4u : 2u);
        tbs_sid_acl_free(&in.acl);
    }
    tbs_sid_acl_fragment_t in{nullptr, 0, 0};
    // A transfer declares at most 2^20 entries.
    EXPECT_TRUE(decode(xdr_tbs_sid_acl_fragment_t, fragment(0, 1u << 20), &in));
    tbs_sid_acl_free(&in.acl);
    in = {nullptr, 0, 0};
    EXPECT_FALSE(decode(xdr_tbs_sid_acl_fragment_t, fragment(0, (1u << 20) + 1), &in));
    EXPECT_FALSE(decode(xdr_tbs_sid_acl_fragment_t, fragment(0, 0xFFFFFFFFu), &in));
    // This total is within the limit, but the fragment claims more entries than the whole
    // transfer. The refusals here leave no ACL behind.
    EXPECT_FALSE(decode(xdr_tbs_sid_acl_fragment_t, to_bytes({0, 0x7FFFFFFF, 1000}), &in));
    EXPECT_EQ(in.acl, nullptr);
}

TEST_F(AclTest, NameAclWireTravelsUncompiled) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_id_t a = name_id(TBS_ACL_ID_KIND_USER, "d", "a"),
                 e = name_id(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr);
    ASSERT_EQ(tbs_acl_set_entry(acl, &a, 1), 0);
    ASSERT_EQ(tbs_acl_set_entry(acl, &e, 2), 0);
    // Compiled before sending so that the sender does hold a compiled form; the decoded copy must
    // still come back without one.
    ASSERT_EQ(tbs_acl_compile_acl(acl), 0);
    std::vector<std::uint32_t> w = encode(xdr_tbs_acl_h_t, &acl);
    ASSERT_GE(w.size(), 4u);
    // A present flag of 1, followed by the entry count twice.
    EXPECT_EQ((std::vector<std::uint32_t>(w.begin(), w.begin() + 3)),
              (std::vector<std::uint32_t>{1, 2, 2}));
    EXPECT_EQ(w.back(), 0u);  // the compiled form's placeholder, absent
    tbs_acl_h_t back = nullptr;
    ASSERT_TRUE(decode(xdr_tbs_acl_h_t, to_bytes(w), &back));
    EXPECT_EQ(back->cooked, nullptr);
    EXPECT_EQ(tbs_acl_cmp_acl(&acl, &back), 1);
    tbs_acl_free(&back);

    // A placeholder marked present is followed by one dropped word.
    w.back() = 1;
    // The value of the extra word does not matter, as the decoder reads it and drops it.
    w.push_back(0x41000000);
    ASSERT_TRUE(decode(xdr_tbs_acl_h_t, to_bytes(w), &back));
    tbs_acl_free(&back);

    // An entry that fails the name rules fails the decode.
    std::vector<std::uint32_t> bad{1, 1, 1, 1, 1, 0x64000000, 0, 1, 0};
    EXPECT_FALSE(decode(xdr_tbs_acl_h_t, to_bytes(bad), &back));
    EXPECT_EQ(back, nullptr);
    tbs_acl_free(&acl);
}

TEST_F(AclTest, RoleMapAndVocabularyWire) {
    tbs_rolemap_acl_h_t map = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_create(&map), 0);
    tbs_sid_acl_id_t r = role("dev"), u = user(3), g = group(4);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, &u), 0);
    // The second identity joins the existing binding of the same role, so the map holds one
    // binding: the words below are a present flag and the binding count twice.
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, &g), 0);
    std::vector<std::uint32_t> w = encode(xdr_tbs_rolemap_acl_h_t, &map);
    EXPECT_EQ((std::vector<std::uint32_t>(w.begin(), w.begin() + 3)),
              (std::vector<std::uint32_t>{1, 1, 1}));
    tbs_rolemap_acl_h_t back = nullptr;
    ASSERT_TRUE(decode(xdr_tbs_rolemap_acl_h_t, to_bytes(w), &back));
    EXPECT_EQ(tbs_rolemap_acl_cmp(&map, &back), 1);
    tbs_rolemap_acl_free(&back);
    tbs_rolemap_acl_h_t none = nullptr;
    EXPECT_EQ(encode(xdr_tbs_rolemap_acl_h_t, &none), (std::vector<std::uint32_t>{0}));
    tbs_rolemap_acl_free(&map);

    // The generic map travels as its four masks with no flag in front.
    tbs_acl_generic_map_t m{1, 2, 3, 4};
    EXPECT_EQ(encode(xdr_tbs_acl_generic_map_t, &m), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    tbs_acl_generic_child_map_t cm{};
    ASSERT_EQ(tbs_acl_utl_get_generic_child_map(&gmap, perms, 2, &cm), 0);
    EXPECT_STREQ(cm.full.name, "Full");
    ASSERT_EQ(cm.full.count, 5);  // Bit0, Bit1, Delete, AclRead, AclWrite
    EXPECT_STREQ(cm.full.names[0], "Bit0");
    // The execute mask of gmap is 0, so that access type gets no vocabulary, and its missing name
    // must survive the wire as well.
    EXPECT_EQ(cm.execute.name, nullptr);
    std::vector<std::uint32_t> cw = encode(xdr_tbs_acl_generic_child_map_t, &cm);
    tbs_acl_generic_child_map_t cback{};
    ASSERT_TRUE(decode(xdr_tbs_acl_generic_child_map_t, to_bytes(cw), &cback));
    ASSERT_EQ(cback.full.count, cm.full.count);
    EXPECT_STREQ(cback.full.names[2], cm.full.names[2]);
    EXPECT_EQ(cback.execute.name, nullptr);
    tbs_acl_free_generic_child_map(&cback);
    tbs_acl_free_generic_child_map(&cm);
}

// ---- Text files ----------------------------------------------------------------

TEST_F(AclTest, EmptyListingsPrintTheirMarks) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    ASSERT_EQ(tbs_acl_utl_print(acl, perms, 2, &gmap), 0);
    tbs_sid_acl_h_t sacl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&sacl), 0);
    ASSERT_EQ(tbs_sid_acl_utl_print_indent(sacl, perms, 2, &gmap, 0), 0);
    tbs_rolemap_acl_h_t map = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_create(&map), 0);
    ASSERT_EQ(tbs_rolemap_acl_utl_print(map), 0);
    // The three listings are checked as one string, which also fixes their indents: none, six
    // blanks and four blanks.
    EXPECT_EQ(all_printed(), "# <empty acl>\n      # <empty acl>\n    # <empty rolemap>\n");
    tbs_acl_free(&acl);
    tbs_sid_acl_free(&sacl);
    tbs_rolemap_acl_free(&map);
}

TEST_F(AclTest, NameAclFileParsesAndPrints) {
    // The text mixes a comment, an empty line, leading blanks, a run of blanks and a tab, all of
    // which the parser has to get past.
    TempFile f("# policy\n\nUser:dom/joe   Read,Bit1\n  Everyone Delete\nGroup:dom/a b\tBit0\n");
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_utl_parse(f.path(), perms, 2, &gmap, &acl), 0) << all_printed();
    ASSERT_EQ(tbs_acl_num_entries(acl), 3u);
    EXPECT_STREQ(acl->entries[0].id.name, "joe");
    // Read is 0x3 and Bit1 is 0x2, so the union stays 0x3 and is printed back simply as Read.
    EXPECT_EQ(acl->entries[0].mask, 0x3u);
    EXPECT_STREQ(acl->entries[2].id.name, "a b");  // an identity may hold blanks
    printed.clear();
    ASSERT_EQ(tbs_acl_utl_print(acl, perms, 2, &gmap), 0);
    EXPECT_EQ(all_printed(),
              "    User:dom/joe Read\n    Everyone: Delete\n    Group:dom/a b Bit0\n");
    tbs_acl_free(&acl);
}

TEST_F(AclTest, BadAclFilesNameTheirLine) {
    // The sid flag picks the parser, and the two differ on an indented #: the name parser takes it
    // for an identity, the sid parser for a comment. The last case gets through the parsing of
    // both fields and fails when the entry with an empty name is set, hence the other status.
    struct Case {
        const char* text;
        bool sid;
        std::vector<std::string> messages;
        tbs_status_t status;
    } cases[] = {
        {"# c\nlonely\n",
         false,
         {"Syntax error on line 2.", "identity_type:identity access_type"},
         TBS_ST_ERROR},
        {"  # not a comment here\n", false, {"Problem parsing identity \"#"}, TBS_ST_EINVAL},
        {"  # a comment here\n", true, {}, 0},
        {"User:dom/x Nope\n",
         false,
         {"Problem parsing permission set \"Nope\" on line 1"},
         TBS_ST_EINVAL},
        {"Everyone Read\nUser:dom/ Read\n",
         false,
         {"Unable to set ACL entry for line 2"},
         TBS_ST_ERROR},
    };
    for (const Case& c : cases) {
        printed.clear();
        TempFile f(c.text);
        // Both parsers fill a pointer of this type, so one variable serves either kind of ACL.
        tbs_acl_pvt_t* out = nullptr;
        const tbs_status_t st = c.sid ? tbs_sid_acl_utl_parse(f.path(), perms, 2, &gmap, &out)
                                      : tbs_acl_utl_parse(f.path(), perms, 2, &gmap, &out);
        EXPECT_EQ(st, c.status) << c.text << all_printed();
        for (const auto& m : c.messages) EXPECT_TRUE(printed_has(m)) << c.text << all_printed();
        // A failed parse must leave the output null; the frees below are then given that null
        // handle.
        EXPECT_EQ(out != nullptr, st == 0);
        if (c.sid)
            tbs_sid_acl_free(&out);
        else
            tbs_acl_free(&out);
    }
    printed.clear();
    tbs_acl_h_t out = nullptr;
    EXPECT_EQ(tbs_acl_utl_parse("/nonexistent/dir/acl", perms, 2, &gmap, &out), TBS_ST_ENOENT);
    EXPECT_TRUE(printed_has("Unable to open file \"/nonexistent/dir/acl\""));
}

TEST_F(AclTest, SidAclAndRoleMapFilesRoundTrip) {
    // User:root has to be resolved to a sid and back to a name, so the test relies on the host
    // knowing that account.
    TempFile acl_text("Everyone: Read\nRole:dev Delete\nUser:root Bit1\n");
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_utl_parse(acl_text.path(), perms, 2, &gmap, &acl), 0) << all_printed();
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(tbs_sid_acl_utl_output(out, acl, perms, 2, &gmap), 0);
    // Moving back to the start is also what allows a stream to switch from writing to reading.
    std::rewind(out);
    char buf[256] = {};
    std::string written;
    while (std::fgets(buf, sizeof buf, out) != nullptr) written += buf;
    std::fclose(out);
    EXPECT_EQ(written, "Everyone: Read\nRole:dev Delete\nUser:root Bit1\n");
    tbs_sid_acl_free(&acl);

    // Blanks around the arrow are optional on input and written on output, and Everyone gains its
    // colon. The two lines name the same role and are printed as one line per identity.
    TempFile map_text(
        "# roles\nRole:dev --> User:root\n   # indented comment\nRole:dev-->Everyone\n");
    tbs_rolemap_acl_h_t map = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_utl_parse(map_text.path(), &map), 0) << all_printed();
    out = std::tmpfile();
    ASSERT_EQ(tbs_rolemap_acl_utl_output(map, out), 0);
    std::rewind(out);
    written.clear();
    while (std::fgets(buf, sizeof buf, out) != nullptr) written += buf;
    std::fclose(out);
    EXPECT_EQ(written, "Role:dev --> User:root\nRole:dev --> Everyone:\n");
    tbs_rolemap_acl_free(&map);

    struct Case {
        const char* text;
        std::vector<std::string> messages;
    } bad[] = {
        {"Role:dev User:root\n",
         {"Unable to set role-identity binding for line 1.", "Each rolemap entry has the form"}},
        {"\nRole:a --> Role:a\n", {"Role: a is circularly defined.", "binding for line 2."}},
    };
    for (const Case& c : bad) {
        printed.clear();
        TempFile f(c.text);
        EXPECT_NE(tbs_rolemap_acl_utl_parse(f.path(), &map), 0);
        EXPECT_EQ(map, nullptr);
        for (const auto& m : c.messages) EXPECT_TRUE(printed_has(m)) << all_printed();
    }
}

// ---- Plain-record copies -----------------------------------------------------------

TEST_F(AclTest, RecordCopiesOwnTheirMemory) {
    tbs_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_acl_create(&acl), 0);
    tbs_acl_pvt_t* rec = nullptr;
    ASSERT_EQ(tbs_acl_get_acl(acl, &rec), 0);
    EXPECT_EQ(rec->count, 0u);
    EXPECT_EQ(stg_array_capacity(rec->entries), 0u);
    tbs_acl_free_acl(&rec);
    EXPECT_EQ(rec, nullptr);
    // A second free through the handle that is now null must be accepted.
    tbs_acl_free_acl(&rec);

    tbs_acl_id_t e = name_id(TBS_ACL_ID_KIND_EVERYONE, nullptr, nullptr);
    ASSERT_EQ(tbs_acl_set_entry(acl, &e, 1), 0);
    ASSERT_EQ(tbs_acl_get_acl(acl, &rec), 0);
    // Even an Everyone entry stores a non-null domain text, otherwise both pointers would be null
    // and equal; the record must hold its own copy of it.
    EXPECT_NE(rec->entries[0].id.domain, acl->entries[0].id.domain);
    tbs_acl_h_t again = nullptr;
    ASSERT_EQ(tbs_acl_set_acl(&again, rec), 0);
    EXPECT_EQ(tbs_acl_cmp_acl(&acl, &again), 1);
    tbs_acl_free_acl(&rec);
    tbs_acl_free(&again);
    tbs_acl_free(&acl);

    tbs_rolemap_acl_h_t map = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_create(&map), 0);
    tbs_sid_acl_id_t r = role("dev"), u = user(5);
    ASSERT_EQ(tbs_rolemap_acl_add_role_binding(map, &r, &u), 0);
    // Plants a sid in an id that is identified by its name. The copy must come back with that sid
    // zeroed, while the bound user keeps its real sid, uid 5.
    map->bindings[0].role.sid = credutl_uid_to_sid(77);
    tbs_rolemap_acl_bindings_t* b = nullptr;
    ASSERT_EQ(tbs_rolemap_acl_get_bindings(map, &b), 0);
    const credutl_sid_t zero{};
    EXPECT_EQ(std::memcmp(&b->bindings[0].role.sid, &zero, sizeof zero), 0);
    EXPECT_EQ(credutl_sid_to_uid(&b->bindings[0].ids[0].sid), 5);
    tbs_rolemap_acl_bindings_free(&b);
    EXPECT_EQ(b, nullptr);
    tbs_rolemap_acl_free(&map);
}

TEST_F(AclTest, ReplaceSidIdsFoldsUsersAndGroups) {
    tbs_sid_acl_h_t acl = nullptr;
    ASSERT_EQ(tbs_sid_acl_create(&acl), 0);
    tbs_sid_acl_id_t u1 = user(1), u2 = user(2), e = kind_only(TBS_ACL_ID_KIND_EVERYONE);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u1, 0x1), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &u2, 0x2), 0);
    ASSERT_EQ(tbs_sid_acl_set_entry(acl, &e, 0x1), 0);
    const credutl_sid_t sids[2] = {credutl_uid_to_sid(50), credutl_gid_to_sid(60)};
    tbs_sid_acl_h_t out = nullptr;
    // Both user entries become the single user sids[0], and their masks unite: 0x1 | 0x2 = 0x3.
    // There is no group entry, so sids[1] does not appear. Everyone was set last but comes first
    // in the result.
    ASSERT_EQ(tbs_sid_acl_replace_sid_ids(acl, sids, &out), 0);
    ASSERT_EQ(tbs_sid_acl_num_entries(out), 2u);
    EXPECT_EQ(out->cooked->entries[0].id.kind, TBS_ACL_ID_KIND_EVERYONE);
    EXPECT_EQ(out->cooked->entries[1].id.kind, TBS_ACL_ID_KIND_USER);
    EXPECT_EQ(credutl_sid_to_uid(&out->cooked->entries[1].id.sid), 50);
    EXPECT_EQ(out->cooked->entries[1].mask, 0x3u);
    tbs_sid_acl_free(&out);
    tbs_sid_acl_free(&acl);
}
