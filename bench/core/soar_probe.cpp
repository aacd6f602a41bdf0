// A native probe of the SOAR search next to IVF with the same cells and
// training (same nlist, seed and k-means defaults): for profiling without R.
// Builds both over a data file, then answers the queries at each nprobe and
// prints queries per second (best of the reps, wall clock and the process's
// processor time), recall@k and, for SOAR, the mean number of rows per query
// in the probed primary cells and of spilled rows whose primary cell is not
// probed (before the distance bound passes over any).
//
//   soar_probe data.bin queries.bin truth.bin threads k nprobe1,nprobe2,... [reps]
//
// PROBE_ONLY=ivf or soar builds and runs one kind and NO_COUNTS=1 skips the row
// counts, so that a profile holds little besides the searches; DUMP=prefix
// writes every answer (query, id, distance) to prefix_<kind>_<nprobe>.txt; PRUNE=1 prints instead, on the
// first 1,000 queries, how many of those rows the triangle inequality through the primary centroid (and
// through the spill centroid) rules out against the final k-th distance.
//
// SOAR_RULE=nearest, shifted:MU or orthogonal:LAMBDA picks the spill rule
// (the metric's default otherwise); NLIST=cells sets the cell count of both.
//
// The files are float32 matrices as bench/R/common.R writes them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cpu/ivf.hpp"
#include "core/cpu/soar.hpp"
#include "core/utils/parallelism.hpp"

#include "probe_io.hpp"

using namespace brevanta;
using probe::Matrix;
using probe::parse_list;
using probe::read_matrix;

namespace {

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rows measured by one SOAR query at nprobe: those of the probed primary
// cells, and the spilled rows of the probed cells whose primary cell is not
// probed.
std::pair<std::size_t, std::size_t> soar_rows(const SoarIndex<float>& ix, const float* q, std::size_t k,
                                              std::size_t nprobe) {
    const CellView<float> view{
        ix.centroids.data(), ix.centroids_norm.data(), ix.offsets.data(), ix.nlist, ix.dim, ix.metric};
    const std::vector<std::uint64_t> cells = probe_cells_for_query(view, q, 0.0f, nprobe, std::min(k, ix.n));
    std::vector<bool> probed(ix.nlist);
    for (auto c : cells) probed[c] = true;
    std::size_t primary = 0, spilled = 0;
    for (auto c : cells) {
        primary += ix.offsets[c + 1] - ix.offsets[c];
        for (std::size_t i = ix.spill_offsets[c]; i < ix.spill_offsets[c + 1]; ++i)
            spilled += !probed[ix.spill_primary[i]];
    }
    return {primary, spilled};
}

double dist2(const float* a, const float* b, std::size_t d) {
    double s = 0;
    for (std::size_t i = 0; i < d; ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return s;
}
void prune_stats(const SoarIndex<float>& ix, const Matrix& queries, std::size_t k, std::size_t nprobe) {
    const std::size_t n = ix.n, dim = ix.dim;
    std::vector<std::uint32_t> primary_of(n);
    for (std::size_t c = 0; c < ix.nlist; ++c)
        for (std::size_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) primary_of[p] = c;
    std::vector<double> resid(n);
    for (std::size_t p = 0; p < n; ++p)
        resid[p] = std::sqrt(
            dist2(ix.vectors_flat.data() + p * dim, ix.centroids.data() + primary_of[p] * dim, dim));
    std::vector<double> resid_s(n);
    std::vector<std::uint32_t> spill_of(n);
    for (std::size_t c = 0; c < ix.nlist; ++c)
        for (std::size_t i = ix.spill_offsets[c]; i < ix.spill_offsets[c + 1]; ++i)
            spill_of[ix.spill_members[i]] = c;
    for (std::size_t p = 0; p < n; ++p)
        resid_s[p] =
            std::sqrt(dist2(ix.vectors_flat.data() + p * dim, ix.centroids.data() + spill_of[p] * dim, dim));
    std::size_t nq = std::min<std::size_t>(queries.rows, 1000);
    double m1 = 0, p1 = 0, p1b = 0, m2 = 0, p2 = 0, p2b = 0, p2c = 0;
    for (std::size_t qi = 0; qi < nq; ++qi) {
        const float* q = queries.row(qi);
        const CellView<float> view{
            ix.centroids.data(), ix.centroids_norm.data(), ix.offsets.data(), ix.nlist, ix.dim, ix.metric};
        const auto cells = probe_cells_for_query(view, q, 0.0f, nprobe, k);
        std::vector<double> cd(ix.nlist);
        for (std::size_t c = 0; c < ix.nlist; ++c)
            cd[c] = std::sqrt(dist2(q, ix.centroids.data() + c * dim, dim));
        std::vector<bool> probed(ix.nlist);
        for (auto c : cells) probed[c] = true;
        std::vector<double> ds;
        std::vector<std::pair<std::size_t, int>> measured;
        for (auto c : cells)
            for (std::size_t p = ix.offsets[c]; p < ix.offsets[c + 1]; ++p) measured.push_back({p, 1});
        for (auto c : cells)
            for (std::size_t i = ix.spill_offsets[c]; i < ix.spill_offsets[c + 1]; ++i)
                if (!probed[ix.spill_primary[i]]) measured.push_back({ix.spill_members[i], 2});
        for (auto [p, w] : measured) ds.push_back(dist2(q, ix.vectors_flat.data() + p * dim, dim));
        std::vector<double> sorted = ds;
        std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end());
        const double kth = std::sqrt(sorted[k - 1]);
        for (auto [p, w] : measured) {
            const double lb = cd[primary_of[p]] - resid[p];
            const double lbs = cd[spill_of[p]] - resid_s[p];
            if (w == 1) {
                m1 += 1;
                p1 += lb > kth;
                p1b += std::abs(lb) > kth;
            } else {
                m2 += 1;
                p2 += lb > kth;
                p2b += std::max(lb, lbs) > kth;
                p2c += std::max(std::abs(lb), std::abs(lbs)) > kth;
            }
        }
    }
    std::printf("nprobe %zu: primary %.0f prunable %.0f (both sides %.0f); spilled %.0f prunable %.0f (both "
                "bounds %.0f, and both sides %.0f)\n",
                nprobe, m1 / nq, p1 / nq, p1b / nq, m2 / nq, p2 / nq, p2b / nq, p2c / nq);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s data queries truth threads k nprobe1,nprobe2,... [reps]\n", argv[0]);
        return 2;
    }
    try {
        const Matrix data = read_matrix(argv[1]);
        const Matrix queries = read_matrix(argv[2]);
        const Matrix truth = read_matrix(argv[3]);
        const long long threads = std::stoll(argv[4]);
        const std::size_t k = std::stoul(argv[5]);
        const std::vector<std::size_t> probes = parse_list(argv[6]);
        const int reps = argc > 7 ? std::stoi(argv[7]) : 1;
        const char* only = std::getenv("PROBE_ONLY");  // "ivf" or "soar" to run one kind
        const char* nlist_env = std::getenv("NLIST");  // cells; the square root of the rows otherwise
        const std::size_t nlist = nlist_env
                                      ? std::stoul(nlist_env)
                                      : static_cast<std::size_t>(std::sqrt(static_cast<double>(data.rows)));

        const auto wanted = [&](const char* kind) { return !only || std::string(only) == kind; };
        set_pool_threads(8);
        const double t0 = wall_now();
        IvfIndex<float> ivf;
        if (wanted("ivf"))
            ivf = run_in_pool([&] {
                return ivf_build<float>(RowMatrix<float>{data.values, data.rows, data.cols}, nlist,
                                        std::nullopt, "euclidean", 42, false);
            });
        const double t1 = wall_now();
        std::optional<SoarRule> rule;
        if (const char* r = std::getenv("SOAR_RULE")) {
            const std::string text(r);
            const auto colon = text.find(':');
            const double param = colon == std::string::npos ? 0.0 : std::stod(text.substr(colon + 1));
            if (text.rfind("nearest", 0) == 0)
                rule = soar_rule::Nearest{};
            else if (text.rfind("shifted", 0) == 0)
                rule = soar_rule::Shifted{param};
            else if (text.rfind("orthogonal", 0) == 0)
                rule = soar_rule::Orthogonal{param};
            else
                throw std::invalid_argument("SOAR_RULE: nearest, shifted:MU or orthogonal:LAMBDA");
        }
        SoarIndex<float> soar;
        if (wanted("soar") || std::getenv("PRUNE"))
            soar = run_in_pool([&] {
                return build_soar_index<float>(RowMatrix<float>{data.values, data.rows, data.cols}, nlist,
                                               rule, std::nullopt, "euclidean", 42, false);
            });
        std::printf("build ivf %.3f soar %.3f nlist %zu spill groups %zu\n", t1 - t0, wall_now() - t1, nlist,
                    soar.spill_group_primary.size());

        if (std::getenv("PRUNE")) {
            for (std::size_t p : probes) prune_stats(soar, queries, k, p);
            return 0;
        }
        set_pool_threads(threads);
        const char* const kinds[2] = {"ivf", "soar"};
        for (std::size_t p : probes) {
            // The kinds alternate within the repetitions, so that a change in
            // the machine's load falls on both alike.
            double wall[2] = {1e300, 1e300}, cpu[2] = {1e300, 1e300};
            KnnResult<float> res[2];
            for (int r = 0; r < reps; ++r)
                for (int kind = 0; kind < 2; ++kind) {
                    if (!wanted(kinds[kind])) continue;
                    RowMatrix<float> qs{queries.values, queries.rows, queries.cols};
                    const double w0 = wall_now(), c0 = probe::cpu_seconds();
                    res[kind] = run_in_pool([&] {
                        return kind == 0 ? query_ivf_index(ivf, std::move(qs), k, p, true, false)
                                         : query_soar_index(soar, std::move(qs), k, p, true, false);
                    });
                    wall[kind] = std::min(wall[kind], wall_now() - w0);
                    cpu[kind] = std::min(cpu[kind], probe::cpu_seconds() - c0);
                }
            for (int kind = 0; kind < 2; ++kind) {
                if (!wanted(kinds[kind])) continue;
                std::size_t primary = 0, spilled = 0;
                if (kind == 1 && !std::getenv("NO_COUNTS"))
                    for (std::size_t i = 0; i < queries.rows; ++i) {
                        const auto [a, b] = soar_rows(soar, queries.row(i), k, p);
                        primary += a;
                        spilled += b;
                    }
                if (const char* dump = std::getenv("DUMP")) {
                    std::ofstream out(std::string(dump) + "_" + kinds[kind] + "_" + std::to_string(p) +
                                      ".txt");
                    out << std::hexfloat;
                    for (std::size_t i = 0; i < res[kind].ids.size(); ++i)
                        for (std::size_t j = 0; j < res[kind].ids[i].size(); ++j)
                            out << i << ' ' << res[kind].ids[i][j] << ' ' << (*res[kind].dists)[i][j] << '\n';
                }
                const double nq = static_cast<double>(queries.rows);
                std::printf("%s nprobe %zu qps %.0f cpu_qps %.0f recall %.5f rows %.0f spilled %.0f\n",
                            kinds[kind], p, nq / wall[kind], nq / cpu[kind],
                            probe::recall_at_k(res[kind], truth, k), static_cast<double>(primary) / nq,
                            static_cast<double>(spilled) / nq);
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soar_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
