// Values for every field of every payload record, made from the record
// table, for the round-trip, cross-check and damage tests.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <vector>

#include "qib/oplog_data.h"

namespace oplog_values {

using bytes = std::vector<std::uint8_t>;

// A small deterministic generator.
class gen {
public:
    explicit gen(std::uint32_t seed) : s_(seed * 2654435761u + 1) {}
    std::uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint32_t s_;
};

struct options {
    // Texts may be absent, and ACLs and role maps carry entries (whose
    // identities travel with absent texts).  Off: every text is present and
    // the ACLs are empty, the form a standard string can describe.
    bool absent_texts = true;
};

// Fills the payload of the code (which must carry a record) from the
// generator: every text, array and optional record allocated as a decode
// allocates it, so that the XDR free pass releases it all.
void fill(qib_oplog_data_t* data, qib_oplog_op_t op, gen& g, const options& opt);

// The payload's bytes (through the growable stream); false when it does not
// encode.
bool encode(qib_oplog_data_t* data, bytes* out);

// Decodes the bytes (the platform's memory stream, or the growable stream's
// decode buffer); *used receives the bytes read.  The payload is freed by
// the caller, also after a failure.
bool decode(const bytes& in, qib_oplog_data_t* data, bool own_stream = false,
            u_int* used = nullptr);

// The XDR free pass over the payload.
bool release(qib_oplog_data_t* data);

}  // namespace oplog_values
