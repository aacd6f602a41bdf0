# kMkNN (exact): build time and queries per second next to BiocNeighbors'
# KMKNN (same number of workers) and our exhaustive index, on clustered data of
# 16 and 32 columns, 10,000 held-out queries, k = 10.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/kmknn.R [n]
source(file.path("bench", "R", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
n_total <- if (length(args) >= 1) as.integer(args[1]) else 110000L
k <- 10L
has_bioc <- requireNamespace("BiocNeighbors", quietly = TRUE) && requireNamespace("BiocParallel", quietly = TRUE)

rows <- list()
add <- function(method, dim, threads, build, query, exact) {
  rows[[length(rows) + 1]] <<- data.frame(method = method, dim = dim, threads = threads, build_s = build,
                                          qps = 10000 / query, exact = exact)
}
for (dim in c(16L, 32L)) {
  x <- clustered(n_total, dim, 100L, 11L)
  s <- split_queries(x, 10000L, 43)
  truth <- NULL
  for (threads in bench_threads()) {
    rs_set_threads(threads)
    e <- timed(rs_exhaustive_build(s$data, "euclidean", "float"))
    eq <- timed(rs_exhaustive_query(e$value, s$queries, k, FALSE, FALSE, FALSE), reps = 2L)
    truth <- eq$value$idx
    add("exhaustive", dim, threads, e$seconds, eq$seconds, TRUE)
    b <- timed(rs_kmknn_build(s$data, "euclidean", NULL, NULL, FALSE, 1L, "float", FALSE))
    q <- timed(rs_kmknn_query(b$value, s$queries, k, FALSE, FALSE, FALSE), reps = 2L)
    add("brevanta kmknn", dim, threads, b$seconds, q$seconds, recall_at(q$value$idx, truth) == 1)
    if (has_bioc) {
      bp <- if (threads > 1) BiocParallel::MulticoreParam(threads) else BiocParallel::SerialParam()
      bb <- timed(BiocNeighbors::buildIndex(s$data, BNPARAM = BiocNeighbors::KmknnParam()))
      bq <- timed(BiocNeighbors::queryKNN(BNINDEX = bb$value, query = s$queries, k = k, BPPARAM = bp), reps = 2L)
      add("BiocNeighbors KMKNN", dim, threads, bb$seconds, bq$seconds, recall_at(bq$value$index, truth) == 1)
    }
  }
  rs_set_threads(0)
}
report(do.call(rbind, rows), "kmknn")
