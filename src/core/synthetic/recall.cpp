#include <cmath>
#include <limits>

#include "core/utils/error.hpp"
#include "core/utils/parallelism.hpp"
#include "synthetic.hpp"

namespace brevanta {

namespace {

// Up to this many neighbours a scan of the truth row is cheapest; above it the
// row's ids go into a set.
constexpr std::size_t SCAN_LIMIT = 32;

// Ids spanning at most this many values are kept in a bitmap (512 KiB per
// task), which needs neither hashing nor branches; wider ids in a hash set.
constexpr std::uint64_t BITMAP_SPAN = std::uint64_t{1} << 22;

// Rows are taken in blocks whose entries are first copied into row-major
// order: each column then contributes one contiguous run per block instead of
// k strided reads per row.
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

// The truth ids of one row as bits over [lo, lo + span]; only the words a row
// set are cleared afterwards.
class IdBitmap {
public:
    IdBitmap(std::int64_t lo, std::uint64_t span) : lo_(lo), span_(span), words_(span / 64 + 1, 0) {}

    std::uint64_t count_row(const std::int32_t* truth, const std::int32_t* approx, std::size_t k) {
        for (std::size_t j = 0; j < k; ++j)
            if (truth[j] != INTEGER_NA) {
                const auto off = static_cast<std::uint64_t>(truth[j] - lo_);
                words_[off >> 6] |= std::uint64_t{1} << (off & 63);
            }
        std::uint64_t hits = 0;
        for (std::size_t j = 0; j < k; ++j) {
            // NA and ids outside the truth's range fall outside [0, span].
            const auto off = static_cast<std::uint64_t>(approx[j] - lo_);
            const bool inside = off <= span_;
            const std::uint64_t o = inside ? off : 0;
            hits += inside & ((words_[o >> 6] >> (o & 63)) & 1);
        }
        for (std::size_t j = 0; j < k; ++j)
            if (truth[j] != INTEGER_NA) words_[static_cast<std::uint64_t>(truth[j] - lo_) >> 6] = 0;
        return hits;
    }

private:
    std::int64_t lo_;
    std::uint64_t span_;
    std::vector<std::uint64_t> words_;
};

// Open addressing over 32-bit ids, emptied between rows by bumping an epoch.
class IdSet {
public:
    explicit IdSet(std::size_t k) {
        while (capacity_ < 2 * k) capacity_ *= 2, ++bits_;
        keys_.resize(capacity_);
        stamps_.assign(capacity_, 0);
    }

    std::uint64_t count_row(const std::int32_t* truth, const std::int32_t* approx, std::size_t k) {
        if (++epoch_ == 0) {
            stamps_.assign(capacity_, 0);
            epoch_ = 1;
        }
        for (std::size_t j = 0; j < k; ++j)
            if (truth[j] != INTEGER_NA) insert(truth[j]);
        std::uint64_t hits = 0;
        for (std::size_t j = 0; j < k; ++j) hits += approx[j] != INTEGER_NA && contains(approx[j]);
        return hits;
    }

private:
    std::size_t slot(std::int32_t id) const {
        return (static_cast<std::uint32_t>(id) * 0x9E3779B1u) >> (32 - bits_);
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

    std::size_t capacity_ = 16;
    unsigned bits_ = 4;
    std::uint32_t epoch_ = 0;
    std::vector<std::int32_t> keys_;
    std::vector<std::uint32_t> stamps_;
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

struct IdRange {
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
};

template <class RowCounter>
std::uint64_t count_rows(const std::int32_t* truth, const std::int32_t* approx, std::size_t nq, std::size_t k,
                         std::size_t begin, std::size_t end, RowCounter&& counter) {
    RowBlocks blocks(truth, approx, nq, k);
    std::uint64_t hits = 0;
    for (std::size_t b = begin; b < end; b += BLOCK_ROWS) {
        const std::size_t e = b + BLOCK_ROWS < end ? b + BLOCK_ROWS : end;
        blocks.load(b, e);
        for (std::size_t i = 0; i < e - b; ++i) hits += counter(blocks.truth(i), blocks.approx(i));
    }
    return hits;
}

}  // namespace

std::uint64_t count_recall_hits(const std::int32_t* truth, const std::int32_t* approx, std::size_t nq,
                                std::size_t k) {
    if (nq == 0 || k == 0) return 0;
    // The total is a sum of integers, the same whatever the split; at most
    // about 64 tasks keep the per-task scratch (a bitmap) cheap.
    const std::size_t chunk = nq / 64 + 1 > 256 ? nq / 64 + 1 : 256;
    const auto sum = [](std::uint64_t acc, std::uint64_t part) { return acc + part; };

    if (k <= SCAN_LIMIT) {
        return ordered_reduce(
            nq, chunk, std::uint64_t{0},
            [&](std::size_t b, std::size_t e) {
                return count_rows(
                    truth, approx, nq, k, b, e,
                    [k](const std::int32_t* t, const std::int32_t* a) { return scan_row(t, a, k); });
            },
            sum);
    }

    const std::size_t total = nq * k;
    const IdRange range = ordered_reduce(
        total, chunk * k, IdRange{},
        [&](std::size_t b, std::size_t e) {
            IdRange r;
            for (std::size_t i = b; i < e; ++i)
                if (truth[i] != INTEGER_NA) {
                    r.lo = truth[i] < r.lo ? truth[i] : r.lo;
                    r.hi = truth[i] > r.hi ? truth[i] : r.hi;
                }
            return r;
        },
        [](IdRange a, IdRange b) {
            return IdRange{a.lo < b.lo ? a.lo : b.lo, a.hi > b.hi ? a.hi : b.hi};
        });
    if (range.lo > range.hi) return 0;  // truth is all NA: nothing can match

    const auto span = static_cast<std::uint64_t>(range.hi - range.lo);
    if (span < BITMAP_SPAN) {
        return ordered_reduce(
            nq, chunk, std::uint64_t{0},
            [&](std::size_t b, std::size_t e) {
                IdBitmap bitmap(range.lo, span);
                return count_rows(
                    truth, approx, nq, k, b, e,
                    [&](const std::int32_t* t, const std::int32_t* a) { return bitmap.count_row(t, a, k); });
            },
            sum);
    }
    return ordered_reduce(
        nq, chunk, std::uint64_t{0},
        [&](std::size_t b, std::size_t e) {
            IdSet set(k);
            return count_rows(truth, approx, nq, k, b, e, [&](const std::int32_t* t, const std::int32_t* a) {
                return set.count_row(t, a, k);
            });
        },
        sum);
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
