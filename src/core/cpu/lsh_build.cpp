#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#endif

#include "../utils/dist.hpp"
#include "../utils/error.hpp"
#include "../utils/orthonormal.hpp"
#include "../utils/parallelism.hpp"
#include "lsh.hpp"

namespace brevanta {

namespace {

// Only the low 32 bits of the seed change for the calibration generator.
constexpr std::uint64_t CALIBRATION_SALT = 0x9E3779B9u;
// Steps of a long sequential loop between two looks for a user interrupt.
constexpr std::size_t INTERRUPT_EVERY = std::size_t{1} << 16;
// Projection values held at once: by one hashing task (rows of a block times
// the projections of a group of tables), and by the calibration (sample rows
// times a group of projections). Many tables on few rows would otherwise need
// far more scratch than the index itself, and each group is a point at which
// an interrupt is seen.
constexpr std::size_t HASH_CHUNK_VALUES = std::size_t{1} << 20;
constexpr std::size_t CALIBRATION_CHUNK_VALUES = std::size_t{1} << 22;

// The most bytes this process could still take: the machine's memory and
// swap, or less under an address-space limit.
std::size_t memory_ceiling() {
    std::size_t ceiling = std::numeric_limits<std::size_t>::max();
#if defined(__linux__)
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        const unsigned __int128 total =
            (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * info.mem_unit;
        if (total > 0 && total < ceiling) ceiling = static_cast<std::size_t>(total);
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // What the process has mapped already counts against the limit.
        std::size_t mapped_pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu", &mapped_pages) != 1) mapped_pages = 0;
            std::fclose(statm);
        }
        const std::size_t mapped = mapped_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        ceiling = std::min<std::size_t>(ceiling, limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0);
    }
#endif
    return ceiling;
}

// Every table is part of the record, so the tables asked for cannot be cut to
// what the rows can use. What the record will hold, and the codes that live
// beside its bucket tables while they are filled, is counted before any work;
// a build that could never have it fails at once instead of after the
// draws, the products and the hashing.
template <Real T>
void refuse_unreachable_record(std::size_t n, std::size_t dim, std::size_t p_count, std::size_t boundaries,
                               std::size_t num_tables, std::size_t n_buckets, bool cosine) {
    const auto sum = [](std::size_t a, std::size_t b) {
        std::size_t out = 0;
        if (__builtin_add_overflow(a, b, &out)) throw std::bad_alloc();
        return out;
    };
    std::size_t reals = sum(checked_mul(n, dim), checked_mul(p_count, sum(dim, boundaries)));
    if (cosine) reals = sum(reals, n);
    const std::size_t words =
        sum(checked_mul(num_tables, sum(n_buckets, 1)), checked_mul(2, checked_mul(num_tables, n)));
    const std::size_t bytes =
        sum(sum(checked_mul(reals, sizeof(T)), checked_mul(words, 4)), checked_mul(n, 8));
    if (bytes > memory_ceiling()) throw std::bad_alloc();
}

// Ascending, NaN after every number: a strict weak order for the selections.
template <Real T> bool nan_last_less(T a, T b) noexcept {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

}  // namespace

// ---- Sizes and draws -------------------------------------------------------------

std::size_t lsh_slot_bits(std::optional<std::size_t> given, Dist metric, std::size_t bits_per_hash) {
    const std::size_t want = given.value_or(metric == Dist::Cosine ? 1 : 2);
    return std::clamp<std::size_t>(want, 1, std::max<std::size_t>(bits_per_hash, 1));
}

template <Real T> std::vector<T> standard_normal_vec(ChaCha12Rng& g, std::size_t count) {
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i % INTERRUPT_EVERY == 0) check_interrupt();
        out[i] = static_cast<T>(standard_normal(g));
    }
    return out;
}

std::vector<std::size_t> lsh_calibration_rows(std::size_t n, std::uint64_t seed) {
    const std::size_t s = std::min(n, LSH_CALIBRATION_ROWS);
    std::vector<std::size_t> rows;
    rows.reserve(s);
    if (n <= LSH_CALIBRATION_ROWS) {
        for (std::size_t i = 0; i < n; ++i) rows.push_back(i);
        return rows;
    }
    ChaCha12Rng g(seed ^ CALIBRATION_SALT);
    // A partial shuffle while the sample is a fair share of the rows, draws
    // with rejection beyond (the comparison is made in single precision).
    const float c = n < 500000 ? 270.0f : 330.0f / 9.0f;
    if (static_cast<float>(s) * c > static_cast<float>(n)) {
        std::vector<std::uint32_t> all(n);
        std::iota(all.begin(), all.end(), std::uint32_t{0});
        for (std::size_t i = 0; i < s; ++i) {
            const std::size_t j = i + static_cast<std::size_t>(uniform_index(g, n - i));
            std::swap(all[i], all[j]);
            rows.push_back(all[i]);
        }
    } else {
        std::vector<bool> taken(n, false);
        while (rows.size() < s) {
            if (rows.size() % INTERRUPT_EVERY == 0) check_interrupt();
            const auto r = static_cast<std::size_t>(uniform_index(g, n));
            if (taken[r]) continue;
            taken[r] = true;
            rows.push_back(r);
        }
    }
    return rows;
}

// ---- Quantiles and slots -----------------------------------------------------------

template <Real T> void lsh_quantile_boundaries(T* values, std::size_t s, std::size_t slots, T* out) {
    if (s == 0 || slots < 2) return;
    std::size_t lo = 0;
    for (std::size_t a = 1; a < slots; ++a) {
        const std::size_t r = a * s / slots;
        // Ranks repeat when the sample holds fewer than two values per slot.
        // A repeated rank was selected just before and still stands at its
        // index, so its value is taken again rather than selected past lo.
        if (r < lo) {
            out[a - 1] = values[r];
            continue;
        }
        std::nth_element(values + lo, values + r, values + s, nan_last_less<T>);
        out[a - 1] = values[r];
        lo = r + 1;
    }
}

template <Real T> std::size_t count_le_sorted(const T* boundaries, std::size_t count, T v) {
    // Boundaries at or below v form a prefix; NaN is at or above none.
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (boundaries[mid] <= v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

template <Real T> T lsh_scale(T norm) {
    return norm > std::numeric_limits<T>::epsilon() ? T(1) / norm : T(0);
}

template <Real T> void project_onto_tables(const LSHIndex<T>& index, const T* query, T scale, T* out) {
    const KernelSet<T>& K = kernels<T>();
    const std::size_t p_count = index.num_tables * index.n_proj;
    const std::size_t dim = index.dim;
    for (std::size_t p = 0; p < p_count; ++p)
        out[p] = K.dot(index.random_vecs.data() + p * dim, query, dim) * scale;
}

namespace {

// The code of one table from its own n_proj projection values.
template <Real T> std::uint32_t table_code(const LSHIndex<T>& index, const T* values, std::size_t table) {
    const std::size_t f = (std::size_t{1} << index.slot_bits) - 1;
    std::uint32_t code = 0;
    for (std::size_t j = 0; j < index.n_proj; ++j) {
        const std::size_t p = table * index.n_proj + j;
        const std::size_t slot = count_le_sorted(index.boundaries.data() + p * f, f, values[j]);
        code |= static_cast<std::uint32_t>(slot << (j * index.slot_bits));
    }
    return code;
}

}  // namespace

template <Real T>
std::uint32_t lsh_table_code(const LSHIndex<T>& index, const T* projections, std::size_t table) {
    return table_code(index, projections + table * index.n_proj, table);
}

// ---- Buckets -----------------------------------------------------------------------

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>
lsh_build_buckets(const std::vector<std::uint32_t>& codes, std::size_t n, std::size_t num_tables,
                  std::size_t n_buckets) {
    std::vector<std::uint32_t> offsets(checked_mul(num_tables, n_buckets + 1), 0);
    std::vector<std::uint32_t> ids(checked_mul(num_tables, n), 0);
    parallel_for_each(num_tables, [&](std::size_t t) {
        std::uint32_t* off = offsets.data() + t * (n_buckets + 1);
        std::uint32_t* out = ids.data() + t * n;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % INTERRUPT_EVERY == 0) check_interrupt();
            const std::uint32_t c = codes[i * num_tables + t];
            if (c >= n_buckets) throw InternalError("bucket code outside its table");
            ++off[c + 1];
        }
        for (std::size_t c = 1; c <= n_buckets; ++c) off[c] += off[c - 1];
        std::vector<std::uint32_t> cursor(off, off + n_buckets);
        for (std::size_t i = 0; i < n; ++i)
            out[cursor[codes[i * num_tables + t]]++] = static_cast<std::uint32_t>(i);
    });
    return {std::move(offsets), std::move(ids)};
}

// ---- Build ---------------------------------------------------------------------------

template <Real T>
LSHIndex<T> build_lsh_index(RowMatrix<T> data, std::string_view metric_text, std::size_t num_tables,
                            std::size_t bits_per_hash, std::optional<std::size_t> slot_bits_given,
                            std::uint64_t seed) {
    LSHIndex<T> ix;
    ix.metric = resolve_metric(metric_text);
    if (ix.metric == Dist::Manhattan) throw AnnError(ann_error::UnsupportedMetric{ix.metric});
    if (bits_per_hash < 1 || bits_per_hash > LSH_MAX_BITS_PER_HASH)
        throw AnnError(ann_error::BitsPerHashOutOfRange{bits_per_hash, LSH_MAX_BITS_PER_HASH});
    const std::size_t n = data.nrows;
    const std::size_t dim = data.ncols;
    if (n > LSH_MAX_ROWS) throw AnnError(ann_error::TooManySamplesForLsh{n, LSH_MAX_ROWS});
    // Nothing to cut into calibration runs or hashing blocks.
    if (n == 0 || dim == 0 || num_tables == 0) throw RoutineError("chunk_size must not be zero");

    ix.n = n;
    ix.dim = dim;
    ix.num_tables = num_tables;
    ix.bits_per_hash = bits_per_hash;
    ix.slot_bits = lsh_slot_bits(slot_bits_given, ix.metric, bits_per_hash);
    ix.n_proj = std::max<std::size_t>(1, bits_per_hash / ix.slot_bits);
    ix.n_buckets = std::size_t{1} << (ix.slot_bits * ix.n_proj);
    const std::size_t slots = std::size_t{1} << ix.slot_bits;
    const std::size_t f = slots - 1;
    const std::size_t p_count = checked_mul(num_tables, ix.n_proj);
    const bool cosine = ix.metric == Dist::Cosine;
    refuse_unreachable_record<T>(n, dim, p_count, f, num_tables, ix.n_buckets, cosine);
    const T* rows = data.data.data();
    std::vector<T> norms;
    if (cosine) norms = collect_row_norms(rows, n, dim);

    // Directions: normals drawn in storage order, orthonormal within a table.
    ChaCha12Rng g(seed);
    ix.random_vecs = standard_normal_vec<T>(g, checked_mul(p_count, dim));
    for (std::size_t t = 0; t < num_tables; ++t) {
        check_interrupt();
        orthonormalise(ix.random_vecs.data() + t * ix.n_proj * dim, ix.n_proj, dim);
    }

    // Calibration: each direction's values over the sample, one run per
    // direction, then its quantiles; a group of directions at a time. Each
    // value is the product's own entry, whatever the group.
    {
        const std::vector<std::size_t> sample = lsh_calibration_rows(n, seed);
        const std::size_t s = sample.size();
        std::vector<T> picked;
        const T* sample_rows = rows;
        if (s < n) {
            picked.resize(checked_mul(s, dim));
            for (std::size_t r = 0; r < s; ++r)
                std::copy_n(rows + sample[r] * dim, dim, picked.data() + r * dim);
            sample_rows = picked.data();
        }
        std::vector<T> scale;
        if (cosine) {
            scale.resize(s);
            for (std::size_t r = 0; r < s; ++r) scale[r] = lsh_scale(norms[sample[r]]);
        }
        ix.boundaries.assign(checked_mul(p_count, f), T(0));
        const std::size_t group = std::clamp<std::size_t>(CALIBRATION_CHUNK_VALUES / s, 1, p_count);
        std::vector<T> values(checked_mul(group, s));
        for (std::size_t p0 = 0; p0 < p_count; p0 += group) {
            check_interrupt();
            const std::size_t count = std::min(group, p_count - p0);
            gemm_abt_parallel(count, s, dim, ix.random_vecs.data() + p0 * dim, dim, sample_rows, dim,
                              values.data(), s);
            parallel_for_each(count, [&](std::size_t p) {
                T* v = values.data() + p * s;
                if (cosine)
                    for (std::size_t r = 0; r < s; ++r) v[r] = v[r] * scale[r];
                lsh_quantile_boundaries(v, s, slots, ix.boundaries.data() + (p0 + p) * f);
            });
        }
    }

    // Codes: one product per block of rows and group of tables, against the
    // directions of each group packed once. A task's scratch holds the values
    // of its rows on its tables, sized to the rows at hand.
    std::vector<std::uint32_t> codes(checked_mul(n, num_tables), 0);
    {
        const std::size_t block_rows = std::min(n, LSH_BLOCK_ROWS);
        const std::size_t group =
            std::clamp<std::size_t>(HASH_CHUNK_VALUES / (block_rows * ix.n_proj), 1, num_tables);
        const std::size_t groups = (num_tables + group - 1) / group;
        std::vector<PackedRows<T>> packed(groups);
        parallel_for_each(groups, [&](std::size_t c) {
            const std::size_t t0 = c * group;
            const std::size_t tables = std::min(group, num_tables - t0);
            gemm_pack_rows(tables * ix.n_proj, dim, ix.random_vecs.data() + t0 * ix.n_proj * dim, dim,
                           packed[c]);
        });
        const std::size_t blocks = (n + LSH_BLOCK_ROWS - 1) / LSH_BLOCK_ROWS;
        parallel_for_with_state(
            checked_mul(blocks, groups), [] { return std::vector<T>(); },
            [&](std::vector<T>& proj, std::size_t task) {
                const std::size_t r0 = task / groups * LSH_BLOCK_ROWS, t0 = task % groups * group;
                const std::size_t m = std::min(LSH_BLOCK_ROWS, n - r0);
                const std::size_t tables = std::min(group, num_tables - t0);
                const std::size_t width = tables * ix.n_proj;
                proj.resize(m * width);
                gemm_abt_packed(m, rows + r0 * dim, dim, packed[task % groups], proj.data(), width);
                for (std::size_t i = 0; i < m; ++i) {
                    T* v = proj.data() + i * width;
                    if (cosine) {
                        const T scale = lsh_scale(norms[r0 + i]);
                        for (std::size_t p = 0; p < width; ++p) v[p] = v[p] * scale;
                    }
                    std::uint32_t* out = codes.data() + (r0 + i) * num_tables + t0;
                    for (std::size_t t = 0; t < tables; ++t)
                        out[t] = table_code(ix, v + t * ix.n_proj, t0 + t);
                }
            });
    }

    // Plain names rather than a structured binding: the lambda below captures them.
    auto buckets = lsh_build_buckets(codes, n, num_tables, ix.n_buckets);
    std::vector<std::uint32_t>& offsets = buckets.first;
    std::vector<std::uint32_t>& ids = buckets.second;
    codes = {};

    // Stored order is table 0's bucket order: a table-0 bucket is one run of rows.
    std::vector<std::uint32_t> inverse(n);
    ix.original_ids.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k % INTERRUPT_EVERY == 0) check_interrupt();
        ix.original_ids[k] = ids[k];
        inverse[ids[k]] = static_cast<std::uint32_t>(k);
    }
    ix.vectors_flat.resize(checked_mul(n, dim));
    parallel_for_ranges(n, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k)
            std::copy_n(rows + ix.original_ids[k] * dim, dim, ix.vectors_flat.data() + k * dim);
    });
    data.data = {};
    if (cosine) {
        ix.norms.resize(n);
        for (std::size_t k = 0; k < n; ++k) ix.norms[k] = norms[ix.original_ids[k]];
    }
    parallel_for_ranges(ids.size(), 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) ids[i] = inverse[ids[i]];
    });
    ix.bucket_offsets = std::move(offsets);
    ix.bucket_ids = std::move(ids);
    return ix;
}

#define BREVANTA_LSH_BUILD(T)                                                                                \
    template std::vector<T> standard_normal_vec<T>(ChaCha12Rng&, std::size_t);                               \
    template void lsh_quantile_boundaries<T>(T*, std::size_t, std::size_t, T*);                              \
    template std::size_t count_le_sorted<T>(const T*, std::size_t, T);                                       \
    template T lsh_scale<T>(T);                                                                              \
    template void project_onto_tables<T>(const LSHIndex<T>&, const T*, T, T*);                               \
    template std::uint32_t lsh_table_code<T>(const LSHIndex<T>&, const T*, std::size_t);                     \
    template LSHIndex<T> build_lsh_index<T>(RowMatrix<T>, std::string_view, std::size_t, std::size_t,        \
                                            std::optional<std::size_t>, std::uint64_t);
BREVANTA_LSH_BUILD(float)
BREVANTA_LSH_BUILD(double)
#undef BREVANTA_LSH_BUILD

}  // namespace brevanta
