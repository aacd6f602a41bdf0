# Ball tree: build time and recall@10 against queries per second over a sweep
# of search_budget, next to BiocNeighbors' exact VP-tree and KMKNN searches with
# the same number of workers, measured in the same run. Clustered rows from
# the package's generator (16 columns), held-out queries, truth from the
# exhaustive index.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/balltree.R [n] [n_query]
source(file.path("bench", "R", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
n_total <- if (length(args) >= 1) as.integer(args[1]) else 100000L
n_query <- if (length(args) >= 2) as.integer(args[2]) else 10000L
k <- 10L
budget_grid <- c(64L, 128L, 256L, 512L, 1024L, 2048L, 4096L, 8192L)
reps <- 3L

s <- split_queries(rs_data_clustered(n_total, 16L, 100L, 42L)$data, n_query, 43)
data <- s$data
queries <- s$queries
truth <- exact_truth(data, queries, k)
builds <- list()
curves <- list()
add <- function(method, threads, budget, seconds, recall) {
  curves[[length(curves) + 1]] <<- data.frame(method = method, threads = threads, budget = budget,
                                              qps = nrow(queries) / seconds, recall = recall)
}
bioc <- requireNamespace("BiocNeighbors", quietly = TRUE) && requireNamespace("BiocParallel", quietly = TRUE)
for (threads in bench_threads()) {
  invisible(rs_set_threads(threads))
  b <- timed(rs_balltree_build(data, "euclidean", 42L, "float"), reps = reps)
  builds[[length(builds) + 1]] <- data.frame(method = "brevanta balltree", threads = threads, build_s = b$seconds)
  for (budget in budget_grid) {
    q <- timed(rs_balltree_query(b$value, queries, k, budget, FALSE, FALSE, FALSE)$idx, reps = reps)
    add("brevanta balltree", threads, budget, q$seconds, recall_at(q$value, truth))
  }
  if (bioc) {
    bp <- if (threads > 1) BiocParallel::MulticoreParam(threads) else BiocParallel::SerialParam()
    for (peer in list(list(name = "BiocNeighbors VP-tree", param = BiocNeighbors::VptreeParam()),
                      list(name = "BiocNeighbors KMKNN", param = BiocNeighbors::KmknnParam()))) {
      ix <- timed(BiocNeighbors::buildIndex(data, BNPARAM = peer$param))
      builds[[length(builds) + 1]] <- data.frame(method = peer$name, threads = threads, build_s = ix$seconds)
      q <- timed(BiocNeighbors::queryKNN(BNINDEX = ix$value, query = queries, k = k, BPPARAM = bp)$index,
                 reps = reps)
      add(peer$name, threads, NA, q$seconds, recall_at(q$value, truth))
    }
  }
}
invisible(rs_set_threads(0))
build_table <- do.call(rbind, builds)
curve_table <- do.call(rbind, curves)
report(build_table, "balltree_clustered16_build")
report(curve_table, "balltree_clustered16_curves")
cat(sprintf("\n== %d x 16 clustered: summary ==\n", n_total))
for (threads in bench_threads()) {
  d <- curve_table[curve_table$threads == threads, ]
  ours <- d[d$method == "brevanta balltree", ]
  q99 <- qps_at_recall(ours$recall, ours$qps, 0.99)
  cat(sprintf("threads %d: brevanta QPS at recall 0.99 %.0f", threads, q99))
  for (peer in c("BiocNeighbors VP-tree", "BiocNeighbors KMKNN")) {
    p <- d$qps[d$method == peer]
    if (length(p)) cat(sprintf("; %s (exact) %.0f (ratio %.2f, target >= 2)", peer, p, q99 / p))
  }
  cat("\n")
  plot_curves(d, paste0("balltree_clustered16_t", threads), sprintf("%d x 16 clustered, k = 10, %d thread(s)",
                                                                     n_total, threads))
}
