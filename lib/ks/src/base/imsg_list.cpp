// Message lists.
#include "ks/imsg_list.h"

#include <cstdarg>
#include <cstring>

#include "ks/imsg_format.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/trace.h"

namespace {

// Starting size only: add_formatted swaps in a larger buffer when a message does not fit, and the
// list keeps that one afterwards.
constexpr std::uint32_t ONE_MSG_SIZE = 16384;
constexpr std::uint32_t QUANTUM = 512;

// The assertion texts name the record as the message layer always has.
constexpr const char* ONE_MSG_BUF_OK = "imsg_list_p->one_msg_buf != NULL";
constexpr const char* LIST_BUF_OK = "imsg_list_p->list_buf != NULL";
constexpr const char* RESULT_FITS = "result <= imsg_list_p->one_msg_buf_size";

void check(bool ok, const char* text, int line) {
    if (!ok) pfm_assert_fail(text, __FILE__, line);
}

// Adds n bytes at the end of the list text; text needs no terminator of its own. Growth goes in
// whole quanta. With list_cap 512, list_len 500 and n 600, need is 1101, steps is (589 + 511) /
// 512 = 2, and the new capacity is 1536.
void append(imsg_list* l, const char* text, std::size_t n) {
    const std::size_t need = n + static_cast<std::size_t>(l->list_len) + 1;
    if (need > l->list_cap) {
        const std::size_t steps = (need - l->list_cap + l->quantum - 1) / l->quantum;
        const std::size_t cap = l->list_cap + l->quantum * steps;
        // The sum is formed in size_t, so a capacity too big for the 32-bit field is seen here
        // before the casts below would cut it short.
        PFM_ASSERT(cap <= 0xFFFFFFFFu);
        char* grown = static_cast<char*>(stg_realloc(l->list_buf, static_cast<std::uint32_t>(cap)));
        l->list_buf = grown;
        check(l->list_buf != nullptr, LIST_BUF_OK, __LINE__);
        l->list_cap = static_cast<std::uint32_t>(cap);
    }
    std::memcpy(l->list_buf + l->list_len, text, n);
    l->list_len += static_cast<int>(n);
    // memcpy brought no terminator; the + 1 in need reserved this byte, so list_buf is a valid C
    // string after each append.
    l->list_buf[l->list_len] = '\0';
}

// Shared by both imsg_list_add_msg overloads, with Fmt being either a message table or a plain
// format. The message is formatted into one_msg_buf first and then copied to the list, so the list
// grows by the exact length.
template <typename Fmt>
void add_formatted(imsg_list* l, Fmt fmt, int index, va_list ap) {
    va_list again;
    // The copy has to be taken before the first formatting call, because that call uses up ap and
    // a second pass cannot read it again.
    va_copy(again, ap);
    int n = imsg_vsnprintf_taggable(l->tagging_kind, l->one_msg_buf, l->one_msg_buf_size, fmt,
                                    index, ap);
    if (n < 0) {
        // After a formatting error the buffer may lack a terminator. This bounds the strlen below,
        // and whatever text was produced is still appended.
        l->one_msg_buf[l->one_msg_buf_size - 1] = '\0';
        if (imsg_should_trace("ks/imsg", 1))
            std::fprintf(stderr, "error writing message to `one_msg_buf'. (sz: %d).\n",
                         static_cast<int>(l->one_msg_buf_size));
    } else if (static_cast<std::uint32_t>(n) >= l->one_msg_buf_size) {
        // The old text is not worth keeping, as the message is formatted again from the start. A
        // result of 20000 leads to a buffer of 20001 bytes, one more for the terminator.
        stg_free(l->one_msg_buf);
        l->one_msg_buf_size = static_cast<std::uint32_t>(n) + 1;
        l->one_msg_buf = static_cast<char*>(stg_malloc(l->one_msg_buf_size));
        check(l->one_msg_buf != nullptr, ONE_MSG_BUF_OK, __LINE__);
        n = imsg_vsnprintf_taggable(l->tagging_kind, l->one_msg_buf, l->one_msg_buf_size, fmt,
                                    index, again);
        check(n >= 0 && static_cast<std::uint32_t>(n) <= l->one_msg_buf_size, RESULT_FITS,
              __LINE__);
    }
    va_end(again);
    // Measured with strlen rather than taken from n, which is negative on the error path.
    append(l, l->one_msg_buf, std::strlen(l->one_msg_buf));
}

}  // namespace

imsg_list* imsg_list_create_taggable(int kind, imsg_list* l) {
    l->one_msg_buf_size = ONE_MSG_SIZE;
    l->one_msg_buf = static_cast<char*>(stg_malloc(ONE_MSG_SIZE));
    check(l->one_msg_buf != nullptr, ONE_MSG_BUF_OK, __LINE__);
    l->one_msg_buf[0] = '\0';
    l->quantum = QUANTUM;
    l->list_cap = QUANTUM;
    l->list_buf = static_cast<char*>(stg_malloc(QUANTUM));
    check(l->list_buf != nullptr, LIST_BUF_OK, __LINE__);
    l->list_buf[0] = '\0';
    l->list_len = 0;
    // Kinds outside 1 to 3 fall back to 2, so both 0 and 7 are stored as 2.
    l->tagging_kind = kind >= 1 && kind <= 3 ? kind : 2;
    return l;
}

imsg_list* imsg_list_create(imsg_list* l) {
    return imsg_list_create_taggable(1, l);
}

void imsg_list_add_msg(imsg_list* l, const imsg_msg_table* table, int index, ...) {
    va_list ap;
    va_start(ap, index);
    add_formatted(l, table, index, ap);
    va_end(ap);
}

void imsg_list_add_msg(imsg_list* l, const char* format, int index, ...) {
    va_list ap;
    va_start(ap, index);
    add_formatted(l, format, index, ap);
    va_end(ap);
}

void imsg_list_add_str(imsg_list* l, const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    append(l, text, std::strlen(text));
}

// The pointer still belongs to the list, and a later add, reset or destroy can free the memory
// behind it.
const char* imsg_list_get_buf(const imsg_list* l, const char** result) {
    if (result != nullptr) *result = l->list_buf;
    return l->list_buf;
}

void imsg_list_print(const imsg_list* l, int type) {
    // The collected text is passed as an argument, not as the format, so percent signs in it are
    // printed as they are.
    imsg_print(type, "%s", -1, l->list_buf);
}

int imsg_list_fprint(const imsg_list* l, std::FILE* stream) {
    int rc = imsg_fputs(l->list_buf, stream);
    if (std::fflush(stream) != 0) rc = -1;
    return rc;
}

// Empties the list for reuse and gives back memory beyond one quantum. one_msg_buf keeps the size
// it has reached.
void imsg_list_reset(imsg_list* l) {
    if (l->list_len != 0 && l->list_cap > l->quantum) {
        char* fresh = static_cast<char*>(stg_malloc(l->quantum));
        check(fresh != nullptr, LIST_BUF_OK, __LINE__);
        stg_free(l->list_buf);
        l->list_buf = fresh;
        l->list_cap = l->quantum;
    }
    l->list_buf[0] = '\0';
    l->list_len = 0;
}

// Frees the two buffers but not the imsg_list itself, whose storage the caller supplied. It must
// go through create again before further use.
imsg_list* imsg_list_destroy(imsg_list* l) {
    if (l == nullptr) return nullptr;
    stg_free(l->one_msg_buf);
    l->one_msg_buf = nullptr;
    stg_free(l->list_buf);
    l->list_buf = nullptr;
    l->quantum = 0;
    l->list_cap = 0;
    return l;
}
