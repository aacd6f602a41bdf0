#include <cmath>
#include <limits>

#include "core/utils/error.hpp"
#include "core/utils/parallelism.hpp"
#include "synthetic.hpp"

namespace brevanta {

namespace {

// Rows per parallel task: enough to amortise the task, and a fixed size so the
// split never depends on the number of workers (the sum would not either).
constexpr std::size_t RECALL_CHUNK = 1024;

// Up to this many neighbours a branch-free scan of the gathered truth row is
// fastest; above it the row goes into a small open-addressing set.
constexpr std::size_t SCAN_LIMIT = 32;

// A per-task set of 32-bit ids, emptied between rows by bumping an epoch
// rather than by clearing its slots.
class IdSet {
public:
    explicit IdSet(std::size_t k) {
        while (capacity_ < 2 * k) capacity_ *= 2, ++bits_;
        keys_.resize(capacity_);
        stamps_.assign(capacity_, 0);
    }
    void clear() {
        if (++epoch_ == 0) {
            stamps_.assign(capacity_, 0);
            epoch_ = 1;
        }
    }
    void insert(std::int32_t id) {
        for (std::size_t h = slot(id);; h = (h + 1) & (capacity_ - 1)) {
            if (stamps_[h] != epoch_) {
                stamps_[h] = epoch_;
                keys_[h] = id;
                return;
            }
            if (keys_[h] == id) return;
        }
    }
    bool contains(std::int32_t id) const {
        for (std::size_t h = slot(id);; h = (h + 1) & (capacity_ - 1)) {
            if (stamps_[h] != epoch_) return false;
            if (keys_[h] == id) return true;
        }
    }

private:
    std::size_t slot(std::int32_t id) const {
        return (static_cast<std::uint32_t>(id) * 0x9E3779B1u) >> (32 - bits_);
    }
    std::size_t capacity_ = 16;
    unsigned bits_ = 4;
    std::uint32_t epoch_ = 0;
    std::vector<std::int32_t> keys_;
    std::vector<std::uint32_t> stamps_;
};

// Rows are taken in blocks whose entries are first copied into row-major
// order: each column then contributes one contiguous run per block instead
// of k strided reads per row, which the caches and prefetchers follow.
constexpr std::size_t BLOCK_ROWS = 64;

class RowBlocks {
public:
    RowBlocks(const std::int32_t* truth, const std::int32_t* approx, std::size_t nq, std::size_t k)
        : truth_(truth), approx_(approx), nq_(nq), k_(k), t_(BLOCK_ROWS * k), a_(BLOCK_ROWS * k) {}

    // Loads rows [b, e), e - b <= BLOCK_ROWS.
    void load(std::size_t b, std::size_t e) {
        for (std::size_t j = 0; j < k_; ++j) {
            const std::int32_t* tc = truth_ + j * nq_;
            const std::int32_t* ac = approx_ + j * nq_;
            for (std::size_t r = b; r < e; ++r) {
                t_[(r - b) * k_ + j] = tc[r];
                a_[(r - b) * k_ + j] = ac[r];
            }
        }
    }
    const std::int32_t* truth(std::size_t i) const { return t_.data() + i * k_; }
    const std::int32_t* approx(std::size_t i) const { return a_.data() + i * k_; }

private:
    const std::int32_t* truth_;
    const std::int32_t* approx_;
    std::size_t nq_, k_;
    std::vector<std::int32_t> t_, a_;
};

std::uint64_t scan_row(const std::int32_t* truth, const std::int32_t* approx, std::size_t k) {
    std::uint64_t hits = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const std::int32_t a = approx[j];
        bool found = false;
        for (std::size_t t = 0; t < k; ++t) found |= truth[t] == a;
        hits += found && a != INTEGER_NA;
    }
    return hits;
}

std::uint64_t set_row(IdSet& set, const std::int32_t* truth, const std::int32_t* approx, std::size_t k) {
    set.clear();
    for (std::size_t j = 0; j < k; ++j)
        if (truth[j] != INTEGER_NA) set.insert(truth[j]);
    std::uint64_t hits = 0;
    for (std::size_t j = 0; j < k; ++j) hits += approx[j] != INTEGER_NA && set.contains(approx[j]);
    return hits;
}

std::uint64_t count_rows(const std::int32_t* truth, const std::int32_t* approx, std::size_t nq, std::size_t k,
                         std::size_t begin, std::size_t end) {
    RowBlocks blocks(truth, approx, nq, k);
    IdSet set(k <= SCAN_LIMIT ? 0 : k);
    std::uint64_t hits = 0;
    for (std::size_t b = begin; b < end; b += BLOCK_ROWS) {
        const std::size_t e = b + BLOCK_ROWS < end ? b + BLOCK_ROWS : end;
        blocks.load(b, e);
        for (std::size_t i = 0; i < e - b; ++i)
            hits += k <= SCAN_LIMIT ? scan_row(blocks.truth(i), blocks.approx(i), k)
                                    : set_row(set, blocks.truth(i), blocks.approx(i), k);
    }
    return hits;
}

}  // namespace

std::uint64_t count_recall_hits(const std::int32_t* truth, const std::int32_t* approx, std::size_t nq,
                                std::size_t k) {
    if (nq == 0 || k == 0) return 0;
    return ordered_reduce(
        nq, RECALL_CHUNK, std::uint64_t{0},
        [&](std::size_t b, std::size_t e) { return count_rows(truth, approx, nq, k, b, e); },
        [](std::uint64_t acc, std::uint64_t part) { return acc + part; });
}

double knn_recall(const std::int32_t* truth, std::size_t truth_rows, std::size_t truth_cols,
                  const std::int32_t* approx, std::size_t approx_rows, std::size_t approx_cols) {
    if (truth_rows != approx_rows || truth_cols != approx_cols)
        throw RoutineError("truth and approx must have the same shape");
    if (truth_rows == 0 || truth_cols == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t hits = count_recall_hits(truth, approx, truth_rows, truth_cols);
    return static_cast<double>(hits) /
           static_cast<double>(static_cast<std::uint64_t>(truth_rows) * truth_cols);
}

}  // namespace brevanta
