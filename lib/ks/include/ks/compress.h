// A small LZ77 compressor with a bit-level output.
//
// Stream layout (a stored format; offsets from the start):
//
//     0   1 byte   format: 1
//     1   4 bytes  uncompressed length, big-endian
//     5   rest     token bits, most significant bit first, no alignment
//
// Tokens:
//     literal 0x00-0x7F   8 bits: the byte itself (top bit 0)
//     literal 0x80-0xFF   9 bits: a 1 bit, then the byte (so it starts 1 1)
//     match               19 bits: 1 0, distance - 1 (12 bits), length - 3
//                         (5 bits); length 3..34, distance 1..4096, copied
//                         byte by byte so that source and copy may overlap
//
// There is no end marker: tokens follow until the stated length is produced;
// the bits after the last token up to the end of its byte are 0.  The
// writer's match search is fixed (11 candidates per position, newest first),
// so identical input always gives identical streams.
#pragma once

#include <cstdint>

// The first byte of every stream.
inline constexpr std::uint8_t COMPRESS_FORMAT = 1;
// Bytes in front of the token bits.
inline constexpr std::uint32_t COMPRESS_HEADER_SIZE = 5;

// Compresses length bytes into a new guarded-heap block (free it with
// stg_free) and stores the stream's size in *compressed_length.  Null when
// the output block cannot be allocated, or when the room it needs
// (length + length / 4 + 32 bytes) does not fit in 32 bits; then
// *compressed_length is 0.
void* compress_compress(std::uint32_t length, const void* data, std::uint32_t* compressed_length);

// Expands a stream into a new guarded-heap block of the stated length (one
// byte for 0) and stores that length in *length.  Null after an error
// message when the stream is shorter than its header or has another format
// byte ("Bad format number for \"compressed data\""), when the block cannot be
// allocated ("Unable to allocate storage."), or when the tokens do not
// produce exactly the stated length within the stream's bytes or a match
// reaches before the start of the output ("Corrupt compressed data.").  A
// stated length larger than the tokens could ever produce is refused before
// anything is allocated.
void* compress_uncompress(std::uint32_t compressed_length, const void* stream,
                          std::uint32_t* length);
