// Terminal attributes of the message writer and the saved terminal settings.
//
// When the real standard output is a terminal and TERM names a terminfo
// entry (and VELKA_NO_BOLD is off), the style sequences of messages are
// rendered with the entry's bold, stand-out and underline strings; otherwise
// they produce nothing.  The settings of descriptor 1 are saved at set-up and
// put back at exit (or when the process becomes a daemon).
#pragma once

#include <cstdio>

#include "ks/imsg_hooks.h"

// Run by the message layer's initialisation (under ks_product_crit).
void imsg_init_term();
// Run at exit: puts the saved settings back.
void imsg_reset_term();
void savettysettings();
void restorettysettings();
// Forgets the saved settings (nothing is put back at exit).
void forgetttysettings();
// The output routine of tputs: one character to the stream being written.
int imsg_putchar(int c);
// Emits one attribute string on stream (nothing when it is absent).
void imsg_term_put_attr(std::FILE* stream, imsg_term_attr attr);
// Non-zero when a terminal was set up.
int imsg_have_term();
