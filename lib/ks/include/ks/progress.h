// One progress line on standard error while it is a terminal.
//
// A long job shows where it is by rewriting one line in place: each show
// returns to the start of the line, erases it and writes the new text (cut
// to the terminal's width, so that it never wraps onto a second line that
// the next show could not erase).  A message written meanwhile clears the
// line first.  When standard error is no terminal nothing at all is
// written, so that a program's output to a file or a pipe stays as it is.
#pragma once

#include <cstddef>

// The longest progress text shown, in bytes.
inline constexpr std::size_t KS_PROGRESS_MAX = 512;

// Whether progress is shown: standard error was a terminal at the first
// call of the process.
bool ks_progress_wanted();
// Shows the formatted text as the progress line (nothing when not wanted).
void ks_progress_show(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Erases the progress line when one shows; nothing otherwise.
void ks_progress_clear();
