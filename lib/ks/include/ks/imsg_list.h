// Message lists: formatted catalog messages collected into one text that is
// printed or written at once.  The record is the caller's (usually on its
// stack); its two buffers come from the guarded heap.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ks/imsg.h"

struct imsg_list {
    std::uint32_t one_msg_buf_size;  // 16384 at creation
    char* one_msg_buf;               // one formatted message
    std::uint32_t quantum;           // growth step, 512
    std::uint32_t list_cap;          // size of list_buf
    int list_len;                    // characters in list_buf
    char* list_buf;                  // the collected text, always terminated
    int tagging_kind;                // 1 .. 3
};

// kind outside 1 .. 3 becomes 2.  A failed allocation is an assertion.
imsg_list* imsg_list_create_taggable(int kind, imsg_list* list);
imsg_list* imsg_list_create(imsg_list* list);
void imsg_list_add_msg(imsg_list* list, const imsg_msg_table* table, int index, ...);
void imsg_list_add_msg(imsg_list* list, const char* format, int index, ...)
    __attribute__((format(printf, 2, 4)));
void imsg_list_add_str(imsg_list* list, const char* text);
// The collected text; also stored through result when it is not null.
const char* imsg_list_get_buf(const imsg_list* list, const char** result = nullptr);
void imsg_list_print(const imsg_list* list, int type);
int imsg_list_fprint(const imsg_list* list, std::FILE* stream);
void imsg_list_reset(imsg_list* list);
imsg_list* imsg_list_destroy(imsg_list* list);
