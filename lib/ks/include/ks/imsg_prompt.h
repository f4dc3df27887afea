// Prompts: questions to the user, asked in one of three ways per call.
//
// - A front end that took over the message output (imsg_in_gui) and
//   installed its prompt routines answers them itself.
// - With the force-GUI switch on, the product's prompt tool "mirrask" (in
//   the product's tool directory) is run with the kind and options; it
//   answers through its exit status and an output file.
// - Otherwise on the terminal: the question goes to the real standard error
//   and the answer is read from standard input.
//
// A daemon is never asked: every prompt returns its refusal value at once.
//
// Text, password, file and list prompts answer IMSG_PROMPT_ANSWERED (2) or
// IMSG_PROMPT_NO_ANSWER (1).  Answers are guarded-heap blocks the caller
// releases with stg_free; a list answer is an array of ints ending with 0.
#pragma once

#include <cstdio>

inline constexpr int IMSG_PROMPT_NO_ANSWER = 1;
inline constexpr int IMSG_PROMPT_ANSWERED = 2;

// Choice flags of the proceed and yes-no prompts; a mask is an or of them.
inline constexpr int IMSG_CHOICE_ABORT = 1;
inline constexpr int IMSG_CHOICE_PROCEED = 2;
inline constexpr int IMSG_CHOICE_YES = 4;
inline constexpr int IMSG_CHOICE_NO = 8;

inline constexpr int IMSG_PROMPT_LIST_MAX = 128;  // numbers kept in a list answer

// A front end's prompt routines; each gets the info pointer last.
struct imsg_prompt_procs {
    int (*text)(const char* prompt, const char* dflt, int multi_line, char** answer, void* info);
    int (*file)(const char* prompt, const char* dflt, const char* dir, const char* pattern,
                char** answer, void* info);
    int (*list)(const char* prompt, const char* const* items, int ignored, int multiple,
                int** answer, void* info);
    int (*proceed)(int type, const char* prompt, int mask, int dflt, void* info);
    int (*yes_no)(int type, const char* prompt, int mask, int dflt, void* info);
    int (*password)(const char* prompt, char** answer, void* info);
};

int imsg_prompt_text(const char* prompt, const char* dflt, int multi_line, char** answer);
int imsg_prompt_password(const char* prompt, char** answer);
int imsg_prompt_file(const char* prompt, const char* dflt, const char* dir, const char* pattern,
                     char** answer);
int imsg_prompt_list(const char* prompt, const char* const* items, int ignored, int multiple,
                     int** answer);
// Items from a file (one per line); only the prompt tool asks this, and
// without it the answer is 2 with no list.
int imsg_prompt_txt_list(const char* prompt, const char* path, int multiple, int** answer);
int imsg_prompt_proceed(int type, const char* prompt, int mask, int dflt);
int imsg_prompt_yes_no(int type, const char* prompt, int mask, int dflt);
// Installs the routines when both arguments are given, else removes all.
void imsg_use_prompt_procs(const imsg_prompt_procs* procs, void* info);

// The prompt tool's forms (used by the prompts above; public for callers
// that always want the tool).
int imsg_mirrask_text(const char* prompt, const char* dflt, int multi_line, char** answer);
int imsg_mirrask_password(const char* prompt, char** answer);
int imsg_mirrask_file(const char* prompt, const char* dflt, const char* dir, const char* pattern,
                      char** answer);
int imsg_mirrask_list(const char* prompt, int count, int multiple, int** answer);
int imsg_mirrask_txt_list(const char* prompt, const char* path, int multiple, int** answer);
int imsg_mirrask_proceed(int type, const char* prompt, int mask, int dflt);
int imsg_mirrask_yes_no(int type, const char* prompt, int mask, int dflt);

// Runs the tool with the argument vector and waits: -1 when it could not be
// run, else the wait status.
int imsg_run_prompt(const char* program, char* const* argv);

// Reads one answer from the terminal input (see imsg_prompt_text); 2 or 1.
int imsg_get_input(const char* dflt, int multi_line, char** answer);
