#pragma once
// The LSH index in an index file.
#include "../cpu/lsh.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<LSHIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const LSHIndex<T>& ix);
    static LSHIndex<T> decode(PayloadReader& r);
    static void validate(const LSHIndex<T>& ix);
};

}  // namespace brevanta
