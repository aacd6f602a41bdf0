/*
 * Tree index records are round-tripped through temporary files: `written` runs a `PayloadWriter`
 * body into a tmpfile and reads the bytes back, and `decoded` feeds bytes through a
 * `PayloadReader` into `decode_record`. A hand-built one-node kd record is checked against its
 * exact bytes in both directions. Kd forests and ball trees built in float and double must decode
 * equal to themselves, and a kd node's `_pad` value must survive a round trip.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "core/persist/records.hpp"
#include "tree_helpers.hpp"

namespace brevanta {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes written(const std::function<void(PayloadWriter&)>& body) {
    std::FILE* f = std::tmpfile();
    {
        // The writer lives in its own scope, so flushing and destroying it both happen before the
        // file's length is measured.
        PayloadWriter w(fileno(f));
        body(w);
        w.flush();
    }
    // Seeking to the end gives the payload length; the rewind below lets the read start from byte
    // zero.
    Bytes out(static_cast<std::size_t>(::lseek(fileno(f), 0, SEEK_END)));
    ::lseek(fileno(f), 0, SEEK_SET);
    EXPECT_EQ(::read(fileno(f), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::fclose(f);
    return out;
}

template <class Record> Bytes encoded(const Record& ix) {
    return written([&](PayloadWriter& w) { RecordCodec<Record>::encode(w, ix); });
}

// Decoded and checked as a load does; the check's failure as its text.
template <class Record> Record decoded(const Bytes& b) {
    std::FILE* f = std::tmpfile();
    // An empty payload writes nothing, and the reader is still told its length is zero.
    if (!b.empty()) {
        EXPECT_EQ(::write(fileno(f), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    ::lseek(fileno(f), 0, SEEK_SET);
    PayloadReader r(fileno(f), b.size());
    try {
        Record ix = decode_record<Record>(r);
        std::fclose(f);
        return ix;
    } catch (...) {
        std::fclose(f);
        throw;
    }
}

TEST(TreeRecords, KdFieldBytes) {
    KdTreeIndex<float> ix;
    ix.vectors_flat = {2.0f};
    ix.dim = 1;
    ix.n = 1;
    ix.nodes = {KdFlatNode<float>{1, 0, 1, 0, 0, 0.0f}};
    ix.roots = {0};
    ix.leaf_indices = {0};
    ix.n_trees = 1;
    ix.original_ids = {0};
    const Bytes want = {0x01, 0x00, 0x00, 0x00, 0x40, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00};
    EXPECT_EQ(encoded(ix), want);
    EXPECT_EQ(decoded<KdTreeIndex<float>>(want), ix);
    const Bytes node = written([](PayloadWriter& w) {
        KdTreeIndex<float> one;
        one.nodes = {KdFlatNode<float>{2, 1, 300, 3, 0, 0.5f}};
        RecordCodec<KdTreeIndex<float>>::encode(w, one);
    });
    // After the empty rows, dim, n, norms and metric: the count, then the node.
    EXPECT_EQ(Bytes(node.begin() + 6, node.begin() + 17),
              (Bytes{0x02, 0x01, 0xFB, 0x2C, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x3F}));
}

template <class T> class TreeRecordsTyped : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TreeRecordsTyped, Reals);

TYPED_TEST(TreeRecordsTyped, BuiltRecordsRoundTripAndPadTravelsAsRead) {
    using T = TypeParam;
    const RowMatrix<T> data = testing_trees::clustered<T>(500, 4, 3, 1);
    for (const char* metric : {"euclidean", "cosine", "manhattan"}) {
        KdTreeIndex<T> kd = kd_forest_build(RowMatrix<T>(data), metric, 3, 1);
        EXPECT_EQ(decoded<KdTreeIndex<T>>(encoded(kd)), kd) << metric;
        // Changing `_pad` after the build checks that encode(decode(bytes)) reproduces those
        // bytes, nonzero pad included.
        kd.nodes[0]._pad = 7;
        const Bytes again = encoded(decoded<KdTreeIndex<T>>(encoded(kd)));
        EXPECT_EQ(again, encoded(kd));
        // Ball trees are skipped for Manhattan because their load refuses that metric, as tested
        // below.
        if (std::string(metric) == "manhattan") continue;
        const BallTreeIndex<T> ball = ball_tree_build(RowMatrix<T>(data), metric, 1);
        EXPECT_EQ(decoded<BallTreeIndex<T>>(encoded(ball)), ball) << metric;
    }
    // A ball tree record claiming Manhattan distances is refused at load.
    BallTreeIndex<T> ball = ball_tree_build(RowMatrix<T>(data), "euclidean", 1);
    // The metric is changed after the build, so encoding succeeds and only the decode can refuse
    // the record.
    ball.metric = Dist::Manhattan;
    EXPECT_THROW(decoded<BallTreeIndex<T>>(encoded(ball)), DecodeFailure);
}

}  // namespace
}  // namespace brevanta
