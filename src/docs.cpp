// The documentation of every visible routine: roxygen blocks that the wrapper
// generator writes in front of each R function, and so the package's help.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "metadata.hpp"

namespace brevanta::r {

namespace {

using Lines = std::vector<std::string>;
// A parameter and the lines of its text.
using Param = std::pair<std::string, Lines>;

// Shared @returns text of every query and self-query topic and of rs_nndescent_extract; each entry
// becomes its own line of the returns block.
const Lines QUERY_RETURNS = {"A list with `idx` (1-based integer matrix) and `dist` (double",
                             "matrix or `NULL`)."};
// Shared @returns text of every build topic and of rs_ann_load.
const Lines INDEX_RETURNS = {"External pointer to the index."};

// Every non-empty line begins with one space; lines are joined by "\n".
std::string doc(const std::string& title, const Lines& description, const std::vector<Param>& params,
                const Lines& returns) {
    // Every block opens the same way: the title, a blank separator, the @description tag and the
    // lifecycle badge. The caller's description lines then follow one per entry, so a multi-line
    // description is passed as several Lines rather than as one string with breaks.
    Lines lines = {title, "", "@description", "`r lifecycle::badge(\"experimental\")`"};
    lines.insert(lines.end(), description.begin(), description.end());
    // The blank entry closes the description section; empty entries turn into bare line breaks in
    // the join below.
    lines.push_back("");
    // A routine with no parameters, such as rs_get_threads, gets no @param lines and no second
    // blank, so @returns follows the description's blank directly.
    if (!params.empty()) {
        for (const auto& [name, text] : params) {
            // The first text line shares the @param tag line and any further lines follow as
            // continuations, so each parameter's text needs at least one line. Parameters come out
            // in vector order, which the callers keep equal to the R argument order.
            lines.push_back("@param " + name + " " + text.front());
            lines.insert(lines.end(), text.begin() + 1, text.end());
        }
        lines.push_back("");
    }
    // Same split for the result: returns needs at least one line, and its first line is joined to
    // the @returns tag.
    lines.push_back("@returns " + returns.front());
    lines.insert(lines.end(), returns.begin() + 1, returns.end());
    lines.push_back("");
    // Every generated topic is marked internal; its description sends users to the public function
    // or method.
    lines.push_back("@keywords internal");
    std::string out;
    // Join example: lines {"T", "", "@description"} give " T\n\n @description". A newline goes
    // before every line but the first, and a leading space goes only on non-empty lines, so blank
    // lines carry no trailing whitespace.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        if (!lines[i].empty()) out += ' ' + lines[i];
    }
    return out;
}

// Metric text for kinds that accept two metrics; Kind::metric points at this or at METRIC_3 and is
// dereferenced in add_kind.
const Lines METRIC_2 = {"String. One of `c(\"euclidean\", \"cosine\")`."};
const Lines METRIC_3 = {"String. One of `c(\"euclidean\", \"cosine\", \"manhattan\")`."};
// Reusable parameter entries, copied into each routine's list, so editing one changes every topic
// that uses it.
const Param SEED = {"seed", {"Integer. Random seed."}};
const Param PRECISION = {"precision", {"String. `\"float\"` or `\"double\"`."}};
const Param VERBOSE = {"verbose", {"Boolean. Print progress."}};
// Two wordings of the ptr parameter: PTR_THE for the per-kind routines and rs_nndescent_extract,
// PTR_AN for the routines that accept any index.
const Param PTR_THE = {"ptr", {"External pointer to the index."}};
const Param PTR_AN = {"ptr", {"External pointer to an index."}};
const Param SQRT = {"sqrt", {"Boolean. Square root the distances (true Euclidean)."}};
const Param RETURN_DIST = {"return_dist", {"Boolean. Return the distances."}};
const Param K_QUERY = {"k", {"Integer. Number of neighbours."}};
// Self-queries use this wording because the point counts among its own neighbours; query topics
// use K_QUERY.
const Param K_SELF = {"k", {"Integer. Number of neighbours, including the point itself."}};
const Param DATA_BUILD = {"data", {"Numeric matrix. Samples x features."}};
const Param DATA_QUERY = {"data", {"Numeric matrix. Queries x features."}};

// The three routines of one index kind.
struct Kind {
    // Routine names, used as the keys the three topics are stored under; titles[0], [1] and [2] go
    // to build, query and self in that order.
    const char* build;
    const char* query;
    const char* self;
    std::string titles[3];
    // Placed in the build description as "Use [index_class] instead."
    std::string index_class;
    // The build's parameters between `metric` and `seed`/`precision`, in order,
    // and what follows `precision` (only `verbose`, where the build has it).
    std::vector<Param> build_own;
    // Whether SEED is placed between build_own and PRECISION.
    bool build_seed;
    // Whether VERBOSE is appended after PRECISION.
    bool build_verbose;
    // Points at METRIC_2 or METRIC_3; it is read when the metric parameter is assembled.
    const Lines* metric;
    // Extra query options, placed after k and before sqrt, return_dist and verbose. self_own does
    // the same for self-queries and may word them differently; for Annoy, only the query text
    // carries the NULL note.
    std::vector<Param> query_own;
    std::vector<Param> self_own;
};

// Writes the three topics of one kind into docs under its routine names; assignment replaces any
// earlier entry with the same key.
void add_kind(std::map<std::string, std::string, std::less<>>& docs, const Kind& k) {
    // Build order worked for HNSW gives data, metric, m, ef_construction, seed, precision,
    // verbose, matching wrap__rs_hnsw_build. For the exhaustive kind, with no own parameters and
    // both flags false, it gives data, metric, precision, as in wrap__rs_exhaustive_build.
    std::vector<Param> build = {DATA_BUILD, {"metric", *k.metric}};
    build.insert(build.end(), k.build_own.begin(), k.build_own.end());
    if (k.build_seed) build.push_back(SEED);
    build.push_back(PRECISION);
    if (k.build_verbose) build.push_back(VERBOSE);
    // The build description names the kind's class, e.g. "Use [HnswIndex] instead.", as its only
    // description line.
    docs[k.build] = doc(k.titles[0], {"Use [" + k.index_class + "] instead."}, build, INDEX_RETURNS);

    // Query order is ptr, data, k, then the kind's own options, then sqrt, return_dist, verbose.
    // For IVF that is ptr, data, k, nprobe, sqrt, return_dist, verbose, the argument order of
    // wrap__rs_ivf_query.
    std::vector<Param> query = {PTR_THE, DATA_QUERY, K_QUERY};
    query.insert(query.end(), k.query_own.begin(), k.query_own.end());
    query.insert(query.end(), {SQRT, RETURN_DIST, VERBOSE});
    docs[k.query] = doc(k.titles[1], {"Use the `$predict()` method instead."}, query, QUERY_RETURNS);

    // Self-queries take no data: ptr, k, own options, then the same three flags. For the kd forest
    // that is ptr, k, search_budget, sqrt, return_dist, verbose, as in wrap__rs_kdtree_self.
    std::vector<Param> self = {PTR_THE, K_SELF};
    self.insert(self.end(), k.self_own.begin(), k.self_own.end());
    self.insert(self.end(), {SQRT, RETURN_DIST, VERBOSE});
    docs[k.self] = doc(k.titles[2], {"Use the `$query_self()` method instead."}, self, QUERY_RETURNS);
}

// std::less<> makes the comparator transparent, so routine_doc can look up a std::string_view
// without building a std::string key.
std::map<std::string, std::string, std::less<>> build_docs() {
    std::map<std::string, std::string, std::less<>> docs;

    // The item list mirrors the algo, precision, n and dim entries that wrap__rs_ann_info returns.
    // The Rd \itemize markup is kept as literal lines, with its backslash escaped once for C++.
    docs["rs_ann_info"] =
        doc("Describe an index", {"Reads the algorithm, precision and shape off an index pointer."}, {PTR_AN},
            {"A list with:", "\\itemize{", "  \\item algo - Algorithm name.",
             "  \\item precision - `\"float\"` or `\"double\"`.", "  \\item n - Number of indexed samples.",
             "  \\item dim - Number of features.", "}"});
    // ptr comes before dir, the order wrap__rs_ann_save takes them.
    docs["rs_ann_save"] = doc(
        "Save an index to a directory", {"Writes `index.bin` into `dir`. Use the `$save()` method instead."},
        {PTR_AN, {"dir", {"String. Target directory, created if missing."}}}, {"Invisible `NULL`."});
    // dir comes before algo, the order wrap__rs_ann_load takes them.
    docs["rs_ann_load"] = doc("Load an index from a directory",
                              {"Reads a bundle written by [rs_ann_save()]. Use [load_index()] instead."},
                              {{"dir", {"String. Directory holding `index.bin`."}},
                               {"algo", {"String. Algorithm that wrote the bundle."}}},
                              INDEX_RETURNS);
    docs["rs_set_threads"] =
        doc("Set the number of threads used for builds and queries",
            {"Installs a dedicated worker pool. Use [set_threads()] instead."},
            {{"n",
              {"Integer. Thread count. `0` returns to the default global pool, which uses",
               "every processor available to the process."}}},
            {"Invisible `NULL`."});
    docs["rs_get_threads"] =
        doc("Number of threads used for builds and queries", {"Use [get_threads()] instead."}, {},
            {"Integer. The size of the configured pool, or of the default global pool."});

    // Parameter texts shared by the data generators; they are local because only these topics use
    // them.
    const Param N_SAMPLES = {"n", {"Integer. Number of samples."}};
    const Param DIM = {"dim", {"Integer. Number of features."}};
    const Param N_CLUSTERS = {"n_clusters", {"Integer. Number of clusters."}};
    // Shared result text of all four generators.
    const Lines DATA_RETURNS = {"A list with `data` (n x dim numeric matrix) and `labels` (1-based",
                                "integer cluster labels)."};
    docs["rs_data_clustered"] = doc("Generate clustered synthetic data",
                                    {"Separated Gaussian clusters joined by inter-cluster bridges. Use",
                                     "[generate_clustered_data()] instead."},
                                    {N_SAMPLES, DIM, N_CLUSTERS, SEED}, DATA_RETURNS);
    docs["rs_data_correlated"] =
        doc("Generate correlated synthetic data",
            {"Clusters with local anisotropy plus a globally shared off-axis subspace.",
             "Use [generate_correlated_data()] instead."},
            {N_SAMPLES,
             DIM,
             N_CLUSTERS,
             {"cor_strength",
              {"Numeric. Share of structured variance in the shared", "off-axis subspace, 0 to 1."}},
             SEED},
            DATA_RETURNS);
    // This generator gives dim and n_clusters its own wording instead of DIM and N_CLUSTERS. It
    // keeps the positions n, dim, intrinsic_dim, n_clusters, seed.
    docs["rs_data_low_rank"] =
        doc("Generate low-rank synthetic data",
            {"Cell types on a low-dimensional manifold inside a higher-dimensional",
             "space, with trajectories between them. Use [generate_low_rank_data()]", "instead."},
            {N_SAMPLES,
             {"dim", {"Integer. Ambient number of features."}},
             {"intrinsic_dim",
              {"Integer. Dimensionality of the manifold. Must not",
               "exceed `dim`; the generator fails otherwise."}},
             {"n_clusters", {"Integer. Number of cell types."}},
             SEED},
            DATA_RETURNS);
    docs["rs_data_cell_embeddings"] =
        doc("Generate synthetic cell embeddings",
            {"Foundation-model style cell embeddings: anisotropy cone, rogue dimensions",
             "and heavy-tailed spectrum. Use [generate_cell_embeddings()] instead."},
            {{"n", {"Integer. Number of cells."}},
             {"dim", {"Integer. Embedding width."}},
             {"n_clusters", {"Integer. Number of cell types."}},
             SEED},
            DATA_RETURNS);
    docs["rs_subsample_queries"] =
        doc("Subsample queries with noise",
            {"Draws rows from `x` and adds light Gaussian noise. Use", "[subsample_queries()] instead."},
            {{"x", {"Numeric matrix, samples x features. It is converted to 4-byte floats."}},
             {"n", {"Integer. Rows to draw, capped at `nrow(x)`."}},
             SEED},
            {"A numeric matrix with `min(n, nrow(x))` rows."});
    docs["rs_knn_recall"] =
        doc("Recall of an approximate kNN result against ground truth", {"Use [knn_recall()] instead."},
            {{"truth", {"Integer matrix. Queries x k true neighbour indices."}},
             {"approx",
              {"Integer matrix. Queries x k approximate neighbour indices,", "same shape as `truth`."}}},
            {"Numeric. Mean over queries of the overlap between `truth` and",
             "`approx`, divided by k. `NA` entries in `approx` never count as hits."});
    // Written directly rather than through a Kind because it is a fourth NN-Descent routine; it
    // still reuses PTR_THE, SQRT, RETURN_DIST and QUERY_RETURNS.
    docs["rs_nndescent_extract"] =
        doc("Extract the converged NN-Descent graph", {"Use the `$extract_knn()` method instead."},
            {PTR_THE,
             {"k",
              {"Integer. Row length, including the point itself when",
               "`include_self = TRUE`. At most the graph degree (plus one with self)."}},
             {"include_self", {"Boolean. Prepend each point at distance 0."}},
             SQRT,
             RETURN_DIST},
            QUERY_RETURNS);

    // Options shared by several kinds below: IVF and SOAR describe nlist as Voronoi cells, while
    // kMkNN describes it as k-means clusters.
    const Param NLIST_KMEANS = {"nlist", {"Integer or `NULL`. Number of k-means clusters."}};
    const Param NLIST_CELLS = {"nlist", {"Integer or `NULL`. Number of Voronoi cells."}};
    const Param KMEANS_ITERS = {"kmeans_iters", {"Integer or `NULL`. Lloyd iterations."}};
    const Param KMEANS_BALANCED = {"kmeans_balanced", {"Boolean. Reseed starved centroids."}};
    const Param N_TREES = {"n_trees", {"Integer. Number of trees."}};
    const Param N_TREES_SEED = {"n_trees",
                                {"Integer or `NULL`. Random projection trees for the seed", "graph."}};
    const Param EF_SEARCH_OPT = {"ef_search", {"Integer or `NULL`. Beam width at query time."}};
    const Param NPROBE = {"nprobe", {"Integer or `NULL`. Cells visited per query."}};

    // Each entry fills Kind's fields in declaration order: routine names, titles, class,
    // build_own, build_seed, build_verbose, metric, query_own, self_own. A misplaced entry shifts
    // every later field.
    const Kind kinds[] = {
        {"rs_exhaustive_build",
         "rs_exhaustive_query",
         "rs_exhaustive_self",
         {"Build an exhaustive index", "Query an exhaustive index", "Self-query an exhaustive index"},
         "ExhaustiveIndex",
         {},
         false,
         false,
         &METRIC_3,
         {},
         {}},
        {"rs_kmknn_build",
         "rs_kmknn_query",
         "rs_kmknn_self",
         {"Build a kMkNN index", "Query a kMkNN index", "Self-query a kMkNN index"},
         "KmknnIndex",
         {NLIST_KMEANS, KMEANS_ITERS, KMEANS_BALANCED},
         true,
         true,
         &METRIC_2,
         {},
         {}},
        {"rs_annoy_build",
         "rs_annoy_query",
         "rs_annoy_self",
         {"Build an Annoy index", "Query an Annoy index", "Self-query an Annoy index"},
         "AnnoyIndex",
         {N_TREES},
         true,
         false,
         &METRIC_2,
         {{"search_budget",
           {"Integer or `NULL`. Candidates to inspect per query.", "`NULL` lets the core library choose."}}},
         {{"search_budget", {"Integer or `NULL`. Candidates to inspect per query."}}}},
        {"rs_kdtree_build",
         "rs_kdtree_query",
         "rs_kdtree_self",
         {"Build a kd forest index", "Query a kd forest index", "Self-query a kd forest index"},
         "KdTreeIndex",
         {N_TREES},
         true,
         false,
         &METRIC_3,
         {{"search_budget", {"Integer or `NULL`. Candidates inspected per query."}}},
         {{"search_budget", {"Integer or `NULL`. Candidates inspected per query."}}}},
        {"rs_balltree_build",
         "rs_balltree_query",
         "rs_balltree_self",
         {"Build a ball tree index", "Query a ball tree index", "Self-query a ball tree index"},
         "BallTreeIndex",
         {},
         true,
         false,
         &METRIC_2,
         {{"search_budget", {"Integer or `NULL`. Points inspected per query."}}},
         {{"search_budget", {"Integer or `NULL`. Points inspected per query."}}}},
        {"rs_hnsw_build",
         "rs_hnsw_query",
         "rs_hnsw_self",
         {"Build an HNSW index", "Query an HNSW index", "Self-query an HNSW index"},
         "HnswIndex",
         {{"m", {"Integer. Edges per node on the upper layers."}},
          {"ef_construction", {"Integer. Candidate list width during the build."}}},
         true,
         true,
         &METRIC_3,
         {{"ef_search", {"Integer. Beam width at query time."}}},
         {{"ef_search", {"Integer. Beam width at query time."}}}},
        {"rs_ivf_build",
         "rs_ivf_query",
         "rs_ivf_self",
         {"Build an IVF index", "Query an IVF index", "Self-query an IVF index"},
         "IvfIndex",
         {NLIST_CELLS, KMEANS_ITERS, KMEANS_BALANCED},
         true,
         true,
         &METRIC_2,
         {NPROBE},
         {NPROBE}},
        {"rs_soar_build",
         "rs_soar_query",
         "rs_soar_self",
         {"Build a SOAR index", "Query a SOAR index", "Self-query a SOAR index"},
         "SoarIndex",
         {NLIST_CELLS,
          {"rule", {"String or `NULL`. Spilling rule."}},
          {"rule_param", {"Numeric or `NULL`. `mu` (shifted) or `lambda`", "(orthogonal)."}},
          KMEANS_ITERS,
          KMEANS_BALANCED},
         true,
         true,
         &METRIC_2,
         {NPROBE},
         {NPROBE}},
        {"rs_lsh_build",
         "rs_lsh_query",
         "rs_lsh_self",
         {"Build an LSH index", "Query an LSH index", "Self-query an LSH index"},
         "LshIndex",
         {{"num_tables", {"Integer. Independent hash tables."}},
          {"bits_per_hash", {"Integer. Bits per bucket code."}},
          {"slot_bits", {"Integer or `NULL`. Bits per quantised projection."}}},
         true,
         false,
         &METRIC_2,
         {{"n_probe", {"Integer or `NULL`. Buckets probed per table. `NULL` means", "one per projection."}},
          {"max_candidates", {"Integer or `NULL`. Cap on candidates scored."}}},
         {{"n_probe", {"Integer or `NULL`. Buckets probed per table."}},
          {"max_candidates", {"Integer or `NULL`. Cap on candidates scored."}}}},
        {"rs_nndescent_build",
         "rs_nndescent_query",
         "rs_nndescent_self",
         {"Build an NN-Descent index", "Query an NN-Descent index", "Self-query an NN-Descent index"},
         "NNDescentIndex",
         {{"k_graph", {"Integer. Neighbours per node in the graph."}},
          {"delta", {"Numeric. Convergence threshold."}},
          {"diversify_prob", {"Numeric. Edge pruning probability after descent."}},
          {"max_iter", {"Integer or `NULL`. Iteration cap."}},
          {"max_candidates", {"Integer or `NULL`. Candidates sampled per local join."}},
          N_TREES_SEED},
         true,
         true,
         &METRIC_3,
         {EF_SEARCH_OPT},
         {EF_SEARCH_OPT}},
        {"rs_vamana_build",
         "rs_vamana_query",
         "rs_vamana_self",
         {"Build a Vamana index", "Query a Vamana index", "Self-query a Vamana index"},
         "VamanaIndex",
         {{"r", {"Integer. Maximum out-degree."}},
          {"l_build", {"Integer. Candidate list width during the build."}},
          {"alpha_pass1", {"Numeric. Relaxation factor on the first pass."}},
          {"alpha_pass2", {"Numeric. Relaxation factor on the second pass."}}},
         true,
         false,
         &METRIC_3,
         {EF_SEARCH_OPT},
         {EF_SEARCH_OPT}},
        {"rs_nsg_build",
         "rs_nsg_query",
         "rs_nsg_self",
         {"Build an NSG index", "Query an NSG index", "Self-query an NSG index"},
         "NsgIndex",
         {{"r", {"Integer. Maximum out-degree of the refined graph."}},
          {"l_build", {"Integer. Candidate list width while refining."}},
          {"c", {"Integer. Candidate pool size per node before pruning."}},
          {"knn_k", {"Integer. Degree of the NN-Descent graph built first."}}},
         true,
         true,
         &METRIC_3,
         {EF_SEARCH_OPT},
         {EF_SEARCH_OPT}},
        {"rs_rnndescent_build",
         "rs_rnndescent_query",
         "rs_rnndescent_self",
         {"Build a relative NN-Descent index", "Query a relative NN-Descent index",
          "Self-query a relative NN-Descent index"},
         "RnnDescentIndex",
         {{"s", {"Integer. Neighbours sampled per node per local join."}},
          {"r", {"Integer. Maximum out-degree after pruning."}},
          {"t1", {"Integer. Outer iterations."}},
          {"t2", {"Integer. Inner iterations per outer one."}},
          {"n_trees",
           {"Integer or `NULL`. Trees of the kd forest that gives queries their entry",
            "points; the seed graph is random. `NULL` picks a count from the rows."}}},
         true,
         true,
         &METRIC_3,
         {EF_SEARCH_OPT, {"k_search", {"Integer or `NULL`. Neighbours expanded per hop."}}},
         {EF_SEARCH_OPT, {"k_search", {"Integer or `NULL`. Neighbours expanded per hop."}}}},
    };
    // Thirteen kinds add three topics each, and twelve topics are written above, so the map holds
    // 51 distinct routine names.
    for (const Kind& k : kinds) add_kind(docs, k);
    return docs;
}

}  // namespace

// Returns the block for a routine name, or an empty string for any name without a topic.
const char* routine_doc(std::string_view routine) {
    // Built on the first call; a function-local static is initialised once even with concurrent
    // callers. The map is never changed afterwards, so the returned c_str pointers stay valid for
    // the rest of the program.
    static const auto docs = build_docs();
    auto it = docs.find(routine);
    return it == docs.end() ? "" : it->second.c_str();
}

}  // namespace brevanta::r
