#pragma once
// The HNSW index in an index file.
#include "../cpu/hnsw.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<HnswIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const HnswIndex<T>& ix);
    static HnswIndex<T> decode(PayloadReader& r);
    static void validate(const HnswIndex<T>& ix);
};

}  // namespace brevanta
