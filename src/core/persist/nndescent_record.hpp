#pragma once
// The NN-Descent index in an index file, with its seed forest nested.
#include "../cpu/nndescent.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<NNDescent<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const NNDescent<T>& ix);
    static NNDescent<T> decode(PayloadReader& r);
    static void validate(const NNDescent<T>& ix);
    static void derive(NNDescent<T>& ix);
};

}  // namespace brevanta
