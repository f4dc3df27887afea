// Pieces shared by the parts of the command-line parser.
#pragma once

#include "ks/clp.h"

// Indexes of the "ks/clp" messages.
enum {
    CLP_MSG_NESTED_START = 0,
    CLP_MSG_END_WITHOUT_START = 1,
    CLP_MSG_SAME_VALUE = 2,
    CLP_MSG_ALIAS_WITHOUT_TARGET = 3,
    CLP_MSG_UNTERMINATED = 4,
    CLP_MSG_DUPLICATE = 5,
    CLP_MSG_EXCLUSIVE = 6,
    CLP_MSG_BAD_MAGIC = 7,
    CLP_MSG_NULL_HANDLE = 8,
    CLP_MSG_BAD_FLAGS = 9,
    CLP_MSG_BAD_STATE = 10,
    CLP_MSG_BAD_ARGV = 11,
    CLP_MSG_BAD_ARGV_ARRAY = 12,
    CLP_MSG_NULL_AREA = 13,
    CLP_MSG_UNRECOGNIZED = 14,
    CLP_MSG_OBSOLETE_FLAG = 15,
    CLP_MSG_OBSOLETE_SYNTAX = 16,
    CLP_MSG_TOKEN_OVERFLOW = 17,
};

// The parser's per-thread state, hung on the thread's scratch block.
struct clp_tls {
    char command[CLP_MAX_COMMAND + 1];
    char* token_buf;  // CLP_TOKEN_BUF bytes, made on first use
    const char* stack[CLP_MAX_STACK];
    int stack_count;
    int depth;
    int generation;
    char stack_text[CLP_MAX_STACK_STRING + 1];
    int text_generation;
};

clp_tls* clp_tls_get();
