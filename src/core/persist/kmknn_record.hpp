#pragma once
// The kMkNN index in an index file.
#include "../cpu/kmknn.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<KmknnIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const KmknnIndex<T>& ix);
    static KmknnIndex<T> decode(PayloadReader& r);
    static void validate(const KmknnIndex<T>& ix);
};

}  // namespace brevanta
