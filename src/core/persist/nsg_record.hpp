#pragma once
// The NSG index in an index file.
#include "../cpu/nsg.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<NsgIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const NsgIndex<T>& ix);
    static NsgIndex<T> decode(PayloadReader& r);
    static void validate(const NsgIndex<T>& ix);
};

}  // namespace brevanta
