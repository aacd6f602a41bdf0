#pragma once
// The ball tree in an index file.
#include "../cpu/ball_tree.hpp"
#include "record.hpp"

namespace brevanta {

template <Real T> struct RecordCodec<BallTreeIndex<T>> {
    static constexpr bool available = true;
    static void encode(PayloadWriter& w, const BallTreeIndex<T>& ix);
    static BallTreeIndex<T> decode(PayloadReader& r);
    static void validate(const BallTreeIndex<T>& ix);
};

}  // namespace brevanta
