#pragma once
// The IVF index in an index file.
#include "../cpu/ivf.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<IvfIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const IvfIndex<T>& ix);
    static IvfIndex<T> decode(PayloadReader& r);
    static void validate(const IvfIndex<T>& ix);
};

}  // namespace brevanta
