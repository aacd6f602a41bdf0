// A native probe of the Annoy forest search: for profiling without R. Builds
// a squared Euclidean forest over a data file (seed 42, as bench/R/annoy.R
// does), answers the queries at each budget and prints queries per second
// (best of the reps, wall clock), recall@k and a digest of every answer (ids
// and distance bits), so that a change to the search can be checked to leave
// its answers as they were.
//
//   annoy_probe data.bin queries.bin truth.bin n_trees threads k budget1,budget2,... [reps]
//
// COUNTS=1 adds, per budget, the mean per query of the leaves reached, the
// splits walked (margins computed), the leaf entries inspected and the
// distinct rows scored, from a walk that follows the search step for step.
// SEARCH_ONLY=1 skips them and the recall, so that a profile holds little
// besides the searches.
//
// The files are float32 matrices as bench/R/common.R writes them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cpu/annoy.hpp"
#include "core/utils/dist.hpp"
#include "core/utils/parallelism.hpp"

#include "probe_io.hpp"

using namespace brevanta;
using probe::Matrix;

namespace {

struct Counts {
    double leaves = 0, splits = 0, inspected = 0, scored = 0;
};

// The search's walk without the scoring: the same margins, the same queue.
Counts walk_counts(const AnnoyIndex<float>& ix, const Matrix& queries, std::size_t budget) {
    Counts c;
    std::vector<bool> seen(ix.n);
    std::vector<std::uint64_t> marked;
    for (std::size_t qi = 0; qi < queries.rows; ++qi) {
        const float* q = queries.row(qi);
        NodeQueue queue;
        for (std::uint32_t r : ix.roots) queue.push({std::numeric_limits<double>::max(), r});
        std::size_t inspected = 0;
        while (budget > 0) {
            auto top = queue.pop();
            if (!top) break;
            std::uint32_t at = top->node;
            while (ix.nodes[at].n_descendants != 1) {
                const FlatNode& nd = ix.nodes[at];
                const float* plane = ix.split_data.data() + std::size_t{nd.split_idx} * (ix.dim + 1);
                const float u = kernels<float>().dot(q, plane, ix.dim) - plane[ix.dim];
                c.splits += 1;
                const double priority = -std::fabs(static_cast<double>(u));
                queue.push({priority, u > 0 ? nd.child_b : nd.child_a});
                at = u > 0 ? nd.child_a : nd.child_b;
            }
            const FlatNode& leaf = ix.nodes[at];
            c.leaves += 1;
            for (std::uint32_t i = 0; i < leaf.child_b; ++i) {
                const std::uint64_t p = ix.leaf_indices[leaf.child_a + i];
                if (!seen[p]) {
                    seen[p] = true;
                    marked.push_back(p);
                    c.scored += 1;
                }
            }
            inspected += leaf.child_b;
            if (inspected >= budget) break;
        }
        c.inspected += static_cast<double>(inspected);
        for (auto p : marked) seen[p] = false;
        marked.clear();
    }
    const double nq = static_cast<double>(queries.rows);
    return {c.leaves / nq, c.splits / nq, c.inspected / nq, c.scored / nq};
}

std::uint64_t answer_digest(const KnnResult<float>& res) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    for (std::size_t i = 0; i < res.ids.size(); ++i) {
        for (std::size_t j = 0; j < res.ids[i].size(); ++j) {
            std::uint32_t bits;
            std::memcpy(&bits, &(*res.dists)[i][j], 4);
            mix(res.ids[i][j]);
            mix(bits);
        }
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: annoy_probe data queries truth n_trees threads k budget1,budget2,... [reps]\n");
        return 2;
    }
    const Matrix data = probe::read_matrix(argv[1]);
    const Matrix queries = probe::read_matrix(argv[2]);
    const Matrix truth = probe::read_matrix(argv[3]);
    const std::size_t n_trees = std::stoul(argv[4]);
    const long long threads = std::stoll(argv[5]);
    const std::size_t k = std::stoul(argv[6]);
    const std::vector<std::size_t> budgets = probe::parse_list(argv[7]);
    const int reps = argc > 8 ? std::atoi(argv[8]) : 2;
    const bool counts = std::getenv("COUNTS") != nullptr;
    const bool search_only = std::getenv("SEARCH_ONLY") != nullptr;

    set_pool_threads(threads);
    const auto t0 = std::chrono::steady_clock::now();
    const AnnoyIndex<float> ix = run_in_pool([&] {
        return annoy_build<float>(RowMatrix<float>{data.values, data.rows, data.cols}, "euclidean", n_trees,
                                  42);
    });
    std::printf("build %.3f\n", probe::seconds_since(t0));
    for (std::size_t budget : budgets) {
        auto [seconds, res] = probe::best_of(reps, false, [&] {
            return run_in_pool([&] {
                return query_annoy_index<float>(RowMatrix<float>{queries.values, queries.rows, queries.cols},
                                                ix, k, budget, true, false);
            });
        });
        std::printf("budget %zu qps %.0f", budget, static_cast<double>(queries.rows) / seconds);
        if (!search_only)
            std::printf(" recall %.4f digest %016llx", probe::recall_at_k(res, truth, k),
                        static_cast<unsigned long long>(answer_digest(res)));
        if (counts && !search_only) {
            const Counts c = walk_counts(ix, queries, budget);
            std::printf(" leaves %.1f splits %.1f inspected %.1f scored %.1f", c.leaves, c.splits,
                        c.inspected, c.scored);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
