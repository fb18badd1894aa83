// The parameter records of a state chunk as Instance::saveState writes them,
// read without applying them: for programs that name the parameters by the
// identifiers a chunk keys them with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra {

// One record, pointing into the chunk's bytes.
struct StateRecord {
    const uint8_t* id;
    size_t idSize;
    float plain;
    float normalized;  // -1 in a chunk of the first version, which has none
};

// Fills `out` with the chunk's first `capacity` records, in order, and
// returns how many it holds; -1 when the bytes are no state chunk (another
// magic, a record running past the end). Nothing is allocated.
long readStateRecords(const uint8_t* data, size_t size, StateRecord* out, size_t capacity);

}  // namespace ovra
