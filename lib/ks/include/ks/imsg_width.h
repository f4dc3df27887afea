// Display width of text in the process locale: measuring, cutting, filling
// and tab expansion by display columns.  All texts are terminated strings;
// lengths are in bytes unless said otherwise.
#pragma once

#include <cstddef>

// Columns of the one character of len bytes at text: 0 for len 0 or an
// empty text, len for a sequence the locale does not know, else its width
// (a character that has none, such as a control character, counts 0).
int imsg_disp_width(const char* text, int len);
// Columns of the whole text (its byte length in single-byte locales).
int imsg_strwidth(const char* text);
// Characters of the text (its byte length in single-byte locales).
int imsg_charcount(const char* text);
// Cuts the text to at most limit bytes without splitting a character;
// 1 when it cut, 0 when it was short enough or null.
int imsg_truncate(char* text, int limit);
// Fits text to width columns: keeps at most limit columns (-1: all) from the
// start, or from the end with keep_tail, and fills with blanks after it (or
// before it with right_justify).  1 with buf and *result_width set; 0 and
// nothing written when the result does not fit in buf_size bytes.
int imsg_make_width(const char* text, int width, int limit, int keep_tail, int right_justify,
                    std::size_t buf_size, char* buf, int* result_width);
// Expands the tabs of one line (up to and including its newline) into buf,
// stopping before a character that would pass limit columns (-1: none) or
// fill the buffer.  1 when the whole line was consumed, else 0.  Tab size 0
// is the process's (CORVANDEL_TAB_SIZE, else 8); start_col is the column of
// the text's first character.
int imsg_detabify(const char* text, int limit, std::size_t buf_size, char* buf, int* cols,
                  int* bytes);
int imsg_detabify_general(int tab_size, int start_col, const char* text, int limit,
                          std::size_t buf_size, char* buf, int* cols, int* bytes);
// Copies text without its style sequences; returns dst's terminator.
char* imsg_strip_style_chars(char* dst, const char* text);
