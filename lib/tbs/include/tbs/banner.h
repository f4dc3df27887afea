// Version banners and the legal notices.
//
// Every program identifies itself the same way: a one-line banner with its
// name, the product version and the build's time stamp,
//
//     dbingest                          1.0.0.0 (Mon Jan 10 09:05:00 2011)
//
// and a boxed legal notice.  A program gets its trio of routines by naming
// itself once, at file scope of one of its sources:
//
//     TBS_DEFINE_VERID(dbingest)
//
// which defines dbingest_print_verid, dbingest_sprintf_verid and
// dbingest_copyright_array with the time stamp of that source's build.
// A build may set VELKA_BUILD_STAMP (a 24-character time text) for a fixed
// stamp and VELKA_BUILD_LABEL for a label shown in double quotes.
#pragma once

#include <cstddef>

inline constexpr int TBS_BANNER_NAME_WIDTH = 33;
inline constexpr int TBS_BANNER_STAMP_SIZE = 25;  // 24 characters and the null
inline constexpr int TBS_NOTICE_WIDTH = 73;       // every line of the boxed notice
inline constexpr int TBS_NOTICE_LINES = 9;        // texts before the null entry
inline constexpr int TBS_NOTICE_INFO_SIZE = 512;

// Answers of tbs_verid_option.
inline constexpr int TBS_VERID_NONE = 0;
inline constexpr int TBS_VERID_VERSION = 1;  // "-Ver" or "-Version"
inline constexpr int TBS_VERID_ALL = 2;      // "-VerAll"

// The version option a first argument asks for (null: none).
int tbs_verid_option(const char* arg);

// The time text "Mon Jan 10 09:05:00 2011" of a compiler's __DATE__ and
// __TIME__ ("Jan 10 2011", "09:05:00") into buf (TBS_BANNER_STAMP_SIZE).
char* tbs_banner_stamp(const char* date, const char* time, char* buf);

// The banner line of a program into buf (room for the name, the version,
// the stamp, the label and 40 more bytes); returns buf.
char* tbs_banner_format(char* buf, std::size_t size, const char* name, const char* stamp,
                        const char* label);
// Prints the banner line as an ok-type message.
void tbs_banner_print(const char* name, const char* stamp, const char* label);

// The boxed notice: TBS_NOTICE_LINES texts of TBS_NOTICE_WIDTH characters
// and a null entry.
const char* const* tbs_banner_copyright_array();

// The library's legal and supplemental notices, formatted once.
const char* tbs_product_copyright_info();
const char* tbs_product_supplemental_info();

#ifndef VELKA_BUILD_LABEL
#define VELKA_BUILD_LABEL ""
#endif

#ifdef VELKA_BUILD_STAMP
#define TBS_VERID_STAMP_(buf) tbs_banner_stamp_fixed(VELKA_BUILD_STAMP, buf)
#else
#define TBS_VERID_STAMP_(buf) tbs_banner_stamp(__DATE__, __TIME__, buf)
#endif

// Copies a fixed stamp; returns buf.
char* tbs_banner_stamp_fixed(const char* stamp, char* buf);

#define TBS_DEFINE_VERID(prog)                                                                     \
    void prog##_print_verid(int /*which*/) {                                                       \
        char stamp_[TBS_BANNER_STAMP_SIZE];                                                        \
        tbs_banner_print(#prog, TBS_VERID_STAMP_(stamp_), VELKA_BUILD_LABEL);                      \
    }                                                                                              \
    char* prog##_sprintf_verid(char* buf) {                                                        \
        char stamp_[TBS_BANNER_STAMP_SIZE];                                                        \
        return tbs_banner_format(buf, static_cast<std::size_t>(-1), #prog,                         \
                                 TBS_VERID_STAMP_(stamp_), VELKA_BUILD_LABEL);                     \
    }                                                                                              \
    const char* const* prog##_copyright_array() {                                                  \
        return tbs_banner_copyright_array();                                                       \
    }

// Declarations to go with TBS_DEFINE_VERID in a program's header.
#define TBS_DECLARE_VERID(prog)                                                                    \
    void prog##_print_verid(int which);                                                            \
    char* prog##_sprintf_verid(char* buf);                                                         \
    const char* const* prog##_copyright_array();
