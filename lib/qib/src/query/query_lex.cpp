// The query scanner.  Characters are decoded one at a time as the rules
// need them, so expr_ix counts what was looked at: a token that could still
// grow is known to end only once the character after it has been read.
// At each position the longest match wins; between matches of one length,
// the rule listed first (blanks, operators, arrow, integer, real, quoted
// string, word).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "query/query_internal.h"

namespace {

// Turns the query text into tokens, one for each call of next. read_one decodes characters into
// chars_ with their byte counts, match_len tries the rules at a position, and next steps over
// blanks, sets tok_ix and copies the token's text into the parse's area. Two positions must move
// together: pos_ counts characters, pos_bytes_ counts bytes. The record is shared with the parser,
// which has to save tok_ix before it asks for another token if it still needs the old value.
bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f'; }
bool is_dec(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool is_hex(wchar_t c) {
    return is_dec(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

query_lexer::query_lexer(query_pinfo* pinfo) : pinfo_(pinfo) {}

// ended_ makes the end final: after the terminating null or a failed decode, later look-ahead
// returns false at once, so the decoding message is printed a single time. state_ carries the
// multibyte shift state from call to call.
bool query_lexer::read_one() {
    if (ended_) return false;
    const char* p = pinfo_->expr + pinfo_->expr_ix;
    if (*p == '\0') {
        ended_ = true;
        return false;
    }
    const int max = MB_CUR_MAX > 0 ? static_cast<int>(MB_CUR_MAX) : 1;
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, p, static_cast<std::size_t>(max), &state_);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
        std::fputs("Decoding Error: Unknown character found.\n\n", stderr);
        std::fflush(stderr);
        ended_ = true;
        return false;
    }
    chars_.push_back({c, static_cast<int>(n)});
    pinfo_->expr_ix += static_cast<int>(n);
    return true;
}

// Decodes just as far as i. False means the text ended before it, so test this before indexing
// chars_.
bool query_lexer::have(std::size_t i) {
    while (chars_.size() <= i)
        if (!read_one()) return false;
    return true;
}

// Words may hold signs, dots, quotes and digits. Since "-" does not stop them, "x->y" scans as the
// word "x-", then ">", then "y".
bool query_lexer::is_word(std::size_t i) {
    if (!have(i)) return false;
    const wchar_t c = chars_[i].c;
    if (is_blank(c) || c == L'\n') return false;
    switch (c) {
        case L'!': case L'&': case L'(': case L')': case L',': case L'<':
        case L'=': case L'>': case L'{': case L'|': case L'}':
            return false;
        default:
            return true;
    }
}

// The longest match at the position, in characters, and its token (-1 for
// blanks, -2 for a lone character).
std::size_t query_lexer::match_len(std::size_t at, int* token) {
    auto ch = [&](std::size_t i) -> wchar_t { return have(i) ? chars_[i].c : L'\0'; };
    std::size_t best = 0;
    // The strict comparison keeps the first rule among equals: "face" has four characters both as
    // hex digits and as a word, and the integer rule, offered first, makes it a NUMBER.
    auto offer = [&](std::size_t len, int tok) {
        if (len > best) {
            best = len;
            *token = tok;
        }
    };
    const wchar_t c0 = ch(at);
    // 1: blanks and newlines.
    if (is_blank(c0) || c0 == L'\n') {
        std::size_t i = at;
        while (is_blank(ch(i)) || ch(i) == L'\n') ++i;
        offer(i - at, -1);
    }
    // 2-16: operators and the arrows.
    struct fixed {
        wchar_t a, b;
        int tok;
    };
    static const fixed ops[] = {
        {L'|', L'|', QUERY_TOK_OR},     {L'&', L'&', QUERY_TOK_AND},   {L'!', 0, QUERY_TOK_NOT},
        {L',', 0, QUERY_TOK_COMMA},     {L'{', 0, QUERY_TOK_LBRACE},   {L'}', 0, QUERY_TOK_RBRACE},
        {L'(', 0, QUERY_TOK_LPAREN},    {L')', 0, QUERY_TOK_RPAREN},   {L'=', L'=', QUERY_TOK_EQ},
        {L'!', L'=', QUERY_TOK_NE},     {L'<', 0, QUERY_TOK_LT},       {L'<', L'=', QUERY_TOK_LE},
        {L'>', 0, QUERY_TOK_GT},        {L'>', L'=', QUERY_TOK_GE},    {L'-', L'>', QUERY_TOK_ARROW},
        {L'<', L'-', QUERY_TOK_ARROW},
    };
    // A bracket or comma is settled without reading past it; "!", "<" and ">" need one character
    // more, for "!=", "<=", "<-" and ">=".
    for (const fixed& f : ops) {
        if (c0 != f.a) continue;
        if (f.b == 0)
            offer(1, f.tok);
        else if (ch(at + 1) == f.b)
            offer(2, f.tok);
    }
    // 17: integers.
    if (is_hex(c0)) {
        std::size_t i = at;
        while (is_hex(ch(i))) ++i;
        offer(i - at, QUERY_TOK_NUMBER);
    }
    {
        std::size_t i = at;
        // The sign is part of the number: "-5" offers 2 and "-0x1F" offers 5. "0x" with no digit
        // after it offers nothing here and is left to the word rule.
        if (c0 == L'+' || c0 == L'-') {
            ++i;
            std::size_t j = i;
            while (is_dec(ch(j))) ++j;
            if (j > i) offer(j - at, QUERY_TOK_NUMBER);
        }
        if (ch(i) == L'0' && (ch(i + 1) == L'x' || ch(i + 1) == L'X')) {
            std::size_t j = i + 2;
            while (is_hex(ch(j))) ++j;
            if (j > i + 2) offer(j - at, QUERY_TOK_NUMBER);
        }
    }
    // 18: reals, no sign.
    if (is_dec(c0) || c0 == L'.') {
        // An exponent counts just when digits follow: in "1.5e+3" it adds 3 for a length of 6. In
        // "1.5e" it adds 0, so the real has 3 characters and the word, with 4, wins.
        auto exponent = [&](std::size_t i) -> std::size_t {  // its length, 0 when none
            if (ch(i) != L'e' && ch(i) != L'E') return 0;
            std::size_t j = i + 1;
            if (ch(j) == L'+' || ch(j) == L'-') ++j;
            const std::size_t d = j;
            while (is_dec(ch(j))) ++j;
            return j > d ? j - i : 0;
        };
        std::size_t i = at;
        while (is_dec(ch(i))) ++i;
        const std::size_t digits = i - at;
        if (ch(i) == L'.') {
            std::size_t j = i + 1;
            while (is_dec(ch(j))) ++j;
            if (digits > 0 || j > i + 1) offer(j + exponent(j) - at, QUERY_TOK_NUMBER);
        } else if (digits > 0) {
            const std::size_t e = exponent(i);
            if (e > 0) offer(i + e - at, QUERY_TOK_NUMBER);
        }
    }
    // 19: quoted strings.
    if (c0 == L'"') {
        std::size_t i = at + 1;
        for (;;) {
            // Without a closing quote nothing is offered, and the word rule matches from the quote
            // instead.
            if (!have(i)) break;
            const wchar_t c = chars_[i].c;
            if (c == L'"') {
                offer(i + 1 - at, QUERY_TOK_DQSTRING);
                break;
            }
            if (c == L'\\') {
                if (!have(i + 1) || chars_[i + 1].c == L'\n') break;
                // Steps over the escaped character too, so an escaped quote does not close the
                // string.
                i += 2;
                continue;
            }
            ++i;
        }
    }
    // 20: words.
    if (is_word(at)) {
        std::size_t i = at;
        while (is_word(i)) ++i;
        offer(i - at, QUERY_TOK_TEXT);
    }
    // 21: anything else, one character.
    if (best == 0) offer(1, -2);
    return best;
}

int query_lexer::next(char** value) {
    *value = nullptr;
    for (;;) {
        // tok_ix is left as it was, so a message about a missing token gives the place of the last
        // one returned.
        if (!have(pos_)) return QUERY_TOK_END;
        int token = 0;
        const std::size_t len = match_len(pos_, &token);
        int bytes = 0;
        // match_len counts characters, but copying needs bytes, and multibyte text makes the two
        // differ.
        for (std::size_t i = pos_; i < pos_ + len; ++i) bytes += chars_[i].bytes;
        pos_ += len;
        if (token == -1) {
            pos_bytes_ += bytes;
            continue;
        }
        const int offset = pos_bytes_;  // byte position of the token in the text
        pos_bytes_ += bytes;
        if (token == -2) {
            // A single "|", "&" or "=" ends up here: it goes to stdout and scanning continues,
            // with no token for the parser.
            std::fwrite(pinfo_->expr + offset, 1, static_cast<std::size_t>(bytes), stdout);
            std::fflush(stdout);
            continue;
        }
        // Counted back from what was read, look-ahead included, and so distinct from offset: for
        // "ab ==" the first token has expr_ix 3 and 2 bytes, giving tok_ix 1 and offset 0.
        pinfo_->tok_ix = pinfo_->expr_ix - bytes;
        switch (token) {
            case QUERY_TOK_EQ: case QUERY_TOK_NE: case QUERY_TOK_LT: case QUERY_TOK_LE:
            case QUERY_TOK_GT: case QUERY_TOK_GE: case QUERY_TOK_DQSTRING:
            case QUERY_TOK_NUMBER: case QUERY_TOK_TEXT: case QUERY_TOK_ARROW: {
                // The copy keeps the quotes of a string and lives as long as the area. If it
                // cannot be allocated, the token is still returned with a null value, which the
                // parser's peek turns into bad_alloc.
                char* copy = static_cast<char*>(
                    stg_alloc(pinfo_->area, static_cast<std::uint32_t>(bytes) + 1));
                if (copy != nullptr) {
                    std::memcpy(copy, pinfo_->expr + offset, static_cast<std::size_t>(bytes));
                    copy[bytes] = '\0';
                }
                *value = copy;
                break;
            }
            default:
                break;
        }
        return token;
    }
}
