// The user profile: default values per command and option.
//
// The file is CORVANDEL_PROFILE when that is set, else ".corvandel_profile"
// in the login user's home directory.  Line by line: "#" starts a comment, a
// tab counts as a blank; the first word is the command (or "*" for every
// command), the second the option, and the rest after the blanks that follow
// the option (inner and trailing blanks kept) the value, which may be
// absent.  A line with one word is a syntax error.  Lines longer than 254
// characters are read as several lines.
//
// The profile is read once, at the first lookup, and kept for the life of
// the process; a missing or unreadable file (or a syntax error, reported
// each time) leaves it unread, so the next lookup tries again.
#pragma once

// Reads the profile when not read yet: the index of its last entry (-1 for
// an empty one), or -1 when there is no profile.
int tbs_read_profile();
// 1 with the value (null for an entry without one) of the first entry whose
// command is command or "*" and whose option is option; 0 otherwise.
int tbs_check_profile(const char* command, const char* option, const char** value);
// The position in options of the option of the first entry for command (or
// "*") whose option is among the count options, with its value; -1 when none.
int tbs_multi_check_profile(const char* command, const char* const* options, int count,
                            const char** value);
