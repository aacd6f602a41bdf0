// The routine records of every module, their R list form, and the metadata
// and wrapper routines of each module.
#include "metadata.hpp"

#include <array>
#include <iterator>

#include "bridge.hpp"
#include "routines.hpp"

namespace brevanta::r {

namespace {

// One text per declared kind.
constexpr const char* MATRIX = "RMatrix";
// Argument kinds are plain texts copied into ArgMetadata::arg_type; STR and BORROWED_STR differ
// only in the text they record, and BORROWED_STR is used only by ARGS_make_wrappers.
constexpr const char* STR = "str";
constexpr const char* I32 = "i32";
constexpr const char* F64 = "f64";
constexpr const char* BOOL = "bool";
// OPT marks arguments that may be NULL; the wrappers shown read them with arg_optional_size.
constexpr const char* OPT = "Nullable";
// PTR marks the index handle that the query and self routines read with arg_index.
constexpr const char* PTR = "ExternalPtr";
constexpr const char* BORROWED_STR = "&str";

// Return kinds go into FunctionMetadata::return_type; INTEGER_RESULT and MATRIX_RESULT hold the
// same texts as I32 and MATRIX.
constexpr const char* FALLIBLE = "Result";
constexpr const char* LIST = "List";
constexpr const char* INTEGER_RESULT = "i32";
constexpr const char* MATRIX_RESULT = "RMatrix";
constexpr const char* METADATA_RESULT = "Metadata";
constexpr const char* TEXT_RESULT = "String";

// Deduces the parameter count from the wrapper's function-pointer type; for &wrap__rs_kmknn_build
// it yields 8. Only functions whose every parameter and whose result are SEXP match this overload.
template <class... A> consteval std::size_t arity(SEXP (*)(A...)) { return sizeof...(A); }

// Both counts are template arguments, so the static_assert fires at compile time on a mismatch;
// returning true lets the call sit in VISIBLE's comma expression.
template <std::size_t Entry, std::size_t Args> consteval bool same_arity() {
    static_assert(Entry == Args, "a routine's entry and its argument records disagree");
    return true;
}

// Builds one record: the single name fills native_name, mod_name and r_name alike, the fixed-size
// args array is copied into a vector, and invisible is left unset, which function_to_r reports as
// NA.
template <std::size_t N>
FunctionMetadata record(const char* name, const char* c_name, const char* doc,
                        const std::array<ArgMetadata, N>& args, const char* return_type, DL_FUNC entry,
                        bool hidden) {
    return FunctionMetadata{
        doc,         name,  name,   name,        c_name, std::vector<ArgMetadata>(args.begin(), args.end()),
        return_type, entry, hidden, std::nullopt};
}

// std::to_array<ArgMetadata> sizes the array from the braced entries, each of which sets name and
// arg_type and leaves default_value null.
#define ARGS(name, ...) constexpr auto ARGS_##name = std::to_array<ArgMetadata>({__VA_ARGS__})
// The comma expression runs the arity check first and discards its value, so the macro yields the
// record; the C name is the routine name prefixed with wrap__, which must be the name of an extern
// wrapper function.
#define VISIBLE(name, ret)                                                                                   \
    (same_arity<arity(&wrap__##name), ARGS_##name.size()>(),                                                 \
     record(#name, "wrap__" #name, routine_doc(#name), ARGS_##name, ret,                                     \
            reinterpret_cast<DL_FUNC>(&wrap__##name), false))

// Each list must have as many entries as its wrapper has parameters, or VISIBLE stops compilation;
// names and kinds are copied verbatim into the records and into their R list form.
ARGS(rs_ann_info, {"ptr", PTR});
ARGS(rs_ann_save, {"ptr", PTR}, {"dir", STR});
ARGS(rs_ann_load, {"dir", STR}, {"algo", STR});
ARGS(rs_set_threads, {"n", I32});
// Written out because ARGS cannot form an empty array: to_array needs at least one element to
// deduce its size.
constexpr std::array<ArgMetadata, 0> ARGS_rs_get_threads{};
ARGS(rs_data_clustered, {"n", I32}, {"dim", I32}, {"n_clusters", I32}, {"seed", I32});
ARGS(rs_data_correlated, {"n", I32}, {"dim", I32}, {"n_clusters", I32}, {"cor_strength", F64}, {"seed", I32});
ARGS(rs_data_low_rank, {"n", I32}, {"dim", I32}, {"intrinsic_dim", I32}, {"n_clusters", I32}, {"seed", I32});
ARGS(rs_data_cell_embeddings, {"n", I32}, {"dim", I32}, {"n_clusters", I32}, {"seed", I32});
ARGS(rs_subsample_queries, {"x", MATRIX}, {"n", I32}, {"seed", I32});
ARGS(rs_knn_recall, {"truth", MATRIX}, {"approx", MATRIX});
ARGS(rs_exhaustive_build, {"data", MATRIX}, {"metric", STR}, {"precision", STR});
ARGS(rs_exhaustive_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_exhaustive_self, {"ptr", PTR}, {"k", I32}, {"sqrt", BOOL}, {"return_dist", BOOL}, {"verbose", BOOL});
// Eight entries for the eight SEXP parameters of wrap__rs_kmknn_build; nlist and kmeans_iters are
// the two Nullable ones.
ARGS(rs_kmknn_build, {"data", MATRIX}, {"metric", STR}, {"nlist", OPT}, {"kmeans_iters", OPT},
     {"kmeans_balanced", BOOL}, {"seed", I32}, {"precision", STR}, {"verbose", BOOL});
ARGS(rs_kmknn_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_kmknn_self, {"ptr", PTR}, {"k", I32}, {"sqrt", BOOL}, {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_annoy_build, {"data", MATRIX}, {"metric", STR}, {"n_trees", I32}, {"seed", I32}, {"precision", STR});
ARGS(rs_annoy_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"search_budget", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_annoy_self, {"ptr", PTR}, {"k", I32}, {"search_budget", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_kdtree_build, {"data", MATRIX}, {"metric", STR}, {"n_trees", I32}, {"seed", I32}, {"precision", STR});
ARGS(rs_kdtree_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"search_budget", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_kdtree_self, {"ptr", PTR}, {"k", I32}, {"search_budget", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_balltree_build, {"data", MATRIX}, {"metric", STR}, {"seed", I32}, {"precision", STR});
ARGS(rs_balltree_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"search_budget", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_balltree_self, {"ptr", PTR}, {"k", I32}, {"search_budget", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_hnsw_build, {"data", MATRIX}, {"metric", STR}, {"m", I32}, {"ef_construction", I32}, {"seed", I32},
     {"precision", STR}, {"verbose", BOOL});
ARGS(rs_hnsw_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"ef_search", I32}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_hnsw_self, {"ptr", PTR}, {"k", I32}, {"ef_search", I32}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_ivf_build, {"data", MATRIX}, {"metric", STR}, {"nlist", OPT}, {"kmeans_iters", OPT},
     {"kmeans_balanced", BOOL}, {"seed", I32}, {"precision", STR}, {"verbose", BOOL});
ARGS(rs_ivf_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"nprobe", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_ivf_self, {"ptr", PTR}, {"k", I32}, {"nprobe", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_soar_build, {"data", MATRIX}, {"metric", STR}, {"nlist", OPT}, {"rule", OPT}, {"rule_param", OPT},
     {"kmeans_iters", OPT}, {"kmeans_balanced", BOOL}, {"seed", I32}, {"precision", STR}, {"verbose", BOOL});
ARGS(rs_soar_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"nprobe", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_soar_self, {"ptr", PTR}, {"k", I32}, {"nprobe", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
// Seven entries, matching wrap__rs_lsh_build; the query and self lists below add n_probe and
// max_candidates as Nullable.
ARGS(rs_lsh_build, {"data", MATRIX}, {"metric", STR}, {"num_tables", I32}, {"bits_per_hash", I32},
     {"slot_bits", OPT}, {"seed", I32}, {"precision", STR});
ARGS(rs_lsh_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"n_probe", OPT}, {"max_candidates", OPT},
     {"sqrt", BOOL}, {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_lsh_self, {"ptr", PTR}, {"k", I32}, {"n_probe", OPT}, {"max_candidates", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_nndescent_build, {"data", MATRIX}, {"metric", STR}, {"k_graph", I32}, {"delta", F64},
     {"diversify_prob", F64}, {"max_iter", OPT}, {"max_candidates", OPT}, {"n_trees", OPT}, {"seed", I32},
     {"precision", STR}, {"verbose", BOOL});
ARGS(rs_nndescent_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"ef_search", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_nndescent_self, {"ptr", PTR}, {"k", I32}, {"ef_search", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
// extract takes no data matrix and no verbose flag and adds include_self; it is the fourth visible
// routine that keeps nndescent out of KIND_MODULE below.
ARGS(rs_nndescent_extract, {"ptr", PTR}, {"k", I32}, {"include_self", BOOL}, {"sqrt", BOOL},
     {"return_dist", BOOL});
ARGS(rs_vamana_build, {"data", MATRIX}, {"metric", STR}, {"r", I32}, {"l_build", I32}, {"alpha_pass1", F64},
     {"alpha_pass2", F64}, {"seed", I32}, {"precision", STR});
ARGS(rs_vamana_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"ef_search", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_vamana_self, {"ptr", PTR}, {"k", I32}, {"ef_search", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_nsg_build, {"data", MATRIX}, {"metric", STR}, {"r", I32}, {"l_build", I32}, {"c", I32},
     {"knn_k", I32}, {"seed", I32}, {"precision", STR}, {"verbose", BOOL});
ARGS(rs_nsg_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"ef_search", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_nsg_self, {"ptr", PTR}, {"k", I32}, {"ef_search", OPT}, {"sqrt", BOOL}, {"return_dist", BOOL},
     {"verbose", BOOL});
ARGS(rs_rnndescent_build, {"data", MATRIX}, {"metric", STR}, {"s", I32}, {"r", I32}, {"t1", I32}, {"t2", I32},
     {"n_trees", OPT}, {"seed", I32}, {"precision", STR}, {"verbose", BOOL});
ARGS(rs_rnndescent_query, {"ptr", PTR}, {"data", MATRIX}, {"k", I32}, {"ef_search", OPT}, {"k_search", OPT},
     {"sqrt", BOOL}, {"return_dist", BOOL}, {"verbose", BOOL});
ARGS(rs_rnndescent_self, {"ptr", PTR}, {"k", I32}, {"ef_search", OPT}, {"k_search", OPT}, {"sqrt", BOOL},
     {"return_dist", BOOL}, {"verbose", BOOL});

// Shared by every module's two hidden records and by the top-level pair; MODULE_RECORDS calls
// record directly, without the arity check, so these counts must be kept equal to the
// METADATA_ROUTINES signatures by hand.
constexpr std::array<ArgMetadata, 0> ARGS_get_metadata{};
// The two entries match the use_symbols and package_name parameters of each wrap__make_*_wrappers.
constexpr std::array<ArgMetadata, 2> ARGS_make_wrappers{
    {{"use_symbols", BOOL}, {"package_name", BORROWED_STR}}};

// Every module record ends with its own two hidden records.
#define MODULE_RECORDS(module)                                                                               \
    record("get_" #module "_metadata", "wrap__get_" #module "_metadata", "Metadata access function.",        \
           ARGS_get_metadata, METADATA_RESULT, reinterpret_cast<DL_FUNC>(&wrap__get_##module##_metadata),    \
           true),                                                                                            \
        record("make_" #module "_wrappers", "wrap__make_" #module "_wrappers", "Wrapper generator.",         \
               ARGS_make_wrappers, TEXT_RESULT, reinterpret_cast<DL_FUNC>(&wrap__make_##module##_wrappers),  \
               true)

// Every module built in this file passes no impls, so the impls list stays empty.
Metadata make_module(const char* name, std::vector<FunctionMetadata> functions) {
    return Metadata{name, std::move(functions), {}};
}

}  // namespace

Metadata get_handle_metadata() {
    // Handle routines return a list for info and fallible results for save and load, followed by
    // the module's own two hidden records.
    return make_module("handle", {VISIBLE(rs_ann_info, LIST), VISIBLE(rs_ann_save, FALLIBLE),
                                  VISIBLE(rs_ann_load, FALLIBLE), MODULE_RECORDS(handle)});
}
Metadata get_pool_metadata() {
    // Setting the thread count is fallible; reading it returns a plain i32.
    return make_module("pool", {VISIBLE(rs_set_threads, FALLIBLE), VISIBLE(rs_get_threads, INTEGER_RESULT),
                                MODULE_RECORDS(pool)});
}
Metadata get_synthetic_metadata() {
    // The four generators return lists and subsampling returns a matrix.
    return make_module("synthetic",
                       {VISIBLE(rs_data_clustered, LIST), VISIBLE(rs_data_correlated, LIST),
                        VISIBLE(rs_data_low_rank, LIST), VISIBLE(rs_data_cell_embeddings, LIST),
                        VISIBLE(rs_subsample_queries, MATRIX_RESULT), MODULE_RECORDS(synthetic)});
}
Metadata get_utils_metadata() {
    return make_module("utils", {VISIBLE(rs_knn_recall, FALLIBLE), MODULE_RECORDS(utils)});
}

// Takes the module name and the routine prefix separately because they can differ:
// KIND_MODULE(kd_tree, kdtree) defines get_kd_tree_metadata over rs_kdtree_build, rs_kdtree_query
// and rs_kdtree_self, with the hidden records get_kd_tree_metadata and make_kd_tree_wrappers.
#define KIND_MODULE(module, kind)                                                                            \
    Metadata get_##module##_metadata() {                                                                     \
        return make_module(#module,                                                                          \
                           {VISIBLE(rs_##kind##_build, FALLIBLE), VISIBLE(rs_##kind##_query, FALLIBLE),      \
                            VISIBLE(rs_##kind##_self, FALLIBLE), MODULE_RECORDS(module)});                   \
    }
// Twelve modules with exactly build, query and self, all fallible.
KIND_MODULE(exhaustive, exhaustive)
KIND_MODULE(kmknn, kmknn)
KIND_MODULE(annoy, annoy)
KIND_MODULE(kd_tree, kdtree)
KIND_MODULE(ball_tree, balltree)
KIND_MODULE(hnsw, hnsw)
KIND_MODULE(ivf, ivf)
KIND_MODULE(soar, soar)
KIND_MODULE(lsh, lsh)
KIND_MODULE(vamana, vamana)
KIND_MODULE(nsg, nsg)
KIND_MODULE(rnn_descent, rnndescent)
#undef KIND_MODULE

Metadata get_nndescent_metadata() {
    // Written out instead of through KIND_MODULE because nndescent has a fourth visible routine,
    // extract.
    return make_module("nndescent",
                       {VISIBLE(rs_nndescent_build, FALLIBLE), VISIBLE(rs_nndescent_query, FALLIBLE),
                        VISIBLE(rs_nndescent_self, FALLIBLE), VISIBLE(rs_nndescent_extract, FALLIBLE),
                        MODULE_RECORDS(nndescent)});
}

// Merges every module into one record named brevanta: the 17 getters run in array order, their
// records are moved across in that order, and the top-level pair is appended last. With 51 visible
// and 36 hidden records, prepare_routine_table in lib.cpp registers 87 routines plus a null
// terminator.
Metadata get_brevanta_metadata() {
    Metadata top{"brevanta", {}, {}};
    // Array order sets record order; a module left out of this array is neither merged nor
    // registered.
    Metadata (*const modules[])() = {get_handle_metadata, get_pool_metadata,       get_synthetic_metadata,
                                     get_utils_metadata,  get_exhaustive_metadata, get_kmknn_metadata,
                                     get_annoy_metadata,  get_kd_tree_metadata,    get_ball_tree_metadata,
                                     get_hnsw_metadata,   get_ivf_metadata,        get_soar_metadata,
                                     get_lsh_metadata,    get_nndescent_metadata,  get_vamana_metadata,
                                     get_nsg_metadata,    get_rnn_descent_metadata};
    std::vector<Metadata> parts;
    for (auto get : modules) parts.push_back(get());
    for (auto& m : parts)
        for (auto& f : m.functions) top.functions.push_back(std::move(f));
    // For the modules here this adds nothing, since make_module leaves impls empty.
    for (auto& m : parts)
        for (auto& i : m.impls) top.impls.push_back(std::move(i));
    // The top-level record gets its own pair, appended after all module records; the wrappers they
    // point to come from METADATA_ROUTINES(brevanta) at the end of the file.
    top.functions.push_back(record("get_brevanta_metadata", "wrap__get_brevanta_metadata",
                                   "Metadata access function.", ARGS_get_metadata, METADATA_RESULT,
                                   reinterpret_cast<DL_FUNC>(&wrap__get_brevanta_metadata), true));
    top.functions.push_back(record("make_brevanta_wrappers", "wrap__make_brevanta_wrappers",
                                   "Wrapper generator.", ARGS_make_wrappers, TEXT_RESULT,
                                   reinterpret_cast<DL_FUNC>(&wrap__make_brevanta_wrappers), true));
    return top;
}

#undef MODULE_RECORDS
#undef VISIBLE
#undef ARGS

namespace {

// The R list form of a record. Runs inside one unwind-protected call, so it
// only reads the record and calls R.
SEXP text(const char* s) { return Rf_ScalarString(Rf_mkCharCE(s, CE_UTF8)); }

// Each argument's two strings are protected only until make_named_list has built the pair and it
// is stored in the protected args list.
SEXP function_to_r(const FunctionMetadata& f) {
    SEXP args = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(f.args.size())));
    for (std::size_t i = 0; i < f.args.size(); ++i) {
        SEXP name = Rf_protect(text(f.args[i].name));
        SEXP type = Rf_protect(text(f.args[i].arg_type));
        SET_VECTOR_ELT(args, static_cast<R_xlen_t>(i), make_named_list({{"name", name}, {"arg_type", type}}));
        Rf_unprotect(2);
    }
    // Maps the optional flag to an R logical: unset becomes NA, which is what every record built
    // by record() carries.
    const int invisible = f.invisible ? (*f.invisible ? TRUE : FALSE) : NA_LOGICAL;
    // The eight scalars are protected as they are made, since each later allocation could collect
    // an earlier one.
    SEXP out = make_named_list({{"doc", Rf_protect(text(f.doc))},
                                {"native_name", Rf_protect(text(f.native_name))},
                                {"mod_name", Rf_protect(text(f.mod_name))},
                                {"r_name", Rf_protect(text(f.r_name))},
                                {"c_name", Rf_protect(text(f.c_name))},
                                {"args", args},
                                {"return_type", Rf_protect(text(f.return_type))},
                                {"hidden", Rf_protect(Rf_ScalarLogical(f.hidden ? TRUE : FALSE))},
                                {"invisible", Rf_protect(Rf_ScalarLogical(invisible))}});
    // Nine: args plus the eight scalars above; out is returned unprotected, so the caller must
    // store or protect it before allocating again.
    Rf_unprotect(9);
    return out;
}

// The list stays protected while each element is made; the returned list is unprotected, and both
// callers in metadata_to_r protect it at once.
SEXP functions_to_r(const std::vector<FunctionMetadata>& fs) {
    SEXP list = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(fs.size())));
    for (std::size_t i = 0; i < fs.size(); ++i)
        SET_VECTOR_ELT(list, static_cast<R_xlen_t>(i), function_to_r(fs[i]));
    Rf_unprotect(1);
    return list;
}

SEXP metadata_to_r(const Metadata& m) {
    // Builds the three-field list name, functions, impls; each impl becomes doc, name and its
    // methods, in the same form as the functions.
    return unwind_protect([&] {
        SEXP name = Rf_protect(text(m.name));
        SEXP functions = Rf_protect(functions_to_r(m.functions));
        SEXP impls = Rf_protect(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(m.impls.size())));
        for (std::size_t i = 0; i < m.impls.size(); ++i) {
            const auto& im = m.impls[i];
            SEXP doc = Rf_protect(text(im.doc));
            SEXP nm = Rf_protect(text(im.name));
            SEXP methods = Rf_protect(functions_to_r(im.methods));
            SET_VECTOR_ELT(impls, static_cast<R_xlen_t>(i),
                           make_named_list({{"doc", doc}, {"name", nm}, {"methods", methods}}));
            // Frees the three values of this impl once the element is stored in the protected
            // impls list.
            Rf_unprotect(3);
        }
        SEXP out = make_named_list({{"name", name}, {"functions", functions}, {"impls", impls}});
        // Releases name, functions and impls, which now live inside out.
        Rf_unprotect(3);
        return out;
    });
}

}  // namespace

}  // namespace brevanta::r

// The metadata and wrapper routines of each module. They take no index and do
// no work on the pool; the frame still turns a bad argument into its R error.
#define METADATA_ROUTINES(module)                                                                            \
    extern "C" SEXP wrap__get_##module##_metadata() {                                                        \
        using namespace brevanta::r;                                                                         \
        return routine_frame("get_" #module "_metadata",                                                     \
                             [&] { return metadata_to_r(get_##module##_metadata()); });                      \
    }                                                                                                        \
    extern "C" SEXP wrap__make_##module##_wrappers(SEXP use_symbols, SEXP package_name) {                    \
        using namespace brevanta::r;                                                                         \
        return routine_frame("make_" #module "_wrappers", [&] {                                              \
            const bool symbols = arg_logical(use_symbols);                                                   \
            const std::string package = arg_string(package_name);                                            \
            return r_string(generate_wrapper_source(get_##module##_metadata(), symbols, package));           \
        });                                                                                                  \
    }
// Eighteen expansions, one per module plus brevanta, defining every wrap__get_*_metadata and
// wrap__make_*_wrappers that the hidden records' entries point to; each call rebuilds its module
// record afresh.
METADATA_ROUTINES(handle)
METADATA_ROUTINES(pool)
METADATA_ROUTINES(synthetic)
METADATA_ROUTINES(utils)
METADATA_ROUTINES(exhaustive)
METADATA_ROUTINES(kmknn)
METADATA_ROUTINES(annoy)
METADATA_ROUTINES(kd_tree)
METADATA_ROUTINES(ball_tree)
METADATA_ROUTINES(hnsw)
METADATA_ROUTINES(ivf)
METADATA_ROUTINES(soar)
METADATA_ROUTINES(lsh)
METADATA_ROUTINES(nndescent)
METADATA_ROUTINES(vamana)
METADATA_ROUTINES(nsg)
METADATA_ROUTINES(rnn_descent)
METADATA_ROUTINES(brevanta)
#undef METADATA_ROUTINES
