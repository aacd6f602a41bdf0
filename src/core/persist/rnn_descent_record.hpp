#pragma once
// The relative NN-Descent index in an index file.
#include "../cpu/rnn_descent.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<RnnDescentIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const RnnDescentIndex<T>& ix);
    static RnnDescentIndex<T> decode(PayloadReader& r);
    static void validate(const RnnDescentIndex<T>& ix);
};

}  // namespace brevanta
