# Relative NN-Descent: build time and recall@10 against queries per second over
# ef_search, next to brevanta's NSG (when the build has it) and brevanta's HNSW
# (m = 16, ef_construction = 200), all at 8 threads (or BREVANTA_BENCH_THREADS)
# in the same run. Two data sets, 10,000 held-out queries each: 100,000 x 128
# clustered rows from the package's generator, and 60,000 x 784 clustered
# non-negative integers 0..255.
# Targets: RNN-Descent build at most 0.5 x NSG's, QPS at recall 0.95 at least
# 0.8 x NSG's.
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/rnndescent.R [clustered128|bytes784] [scale=0.1]
# or, pinned: BREVANTA_BENCH_THREADS=2 taskset -c 4,5 Rscript bench/R/rnndescent.R
# scale shrinks the row counts (queries included) for a quick run.
source(file.path("bench", "R", "common.R"))

k <- 10L
# Pinned runs on a shared machine set BREVANTA_BENCH_THREADS to their core count.
threads <- as.integer(Sys.getenv("BREVANTA_BENCH_THREADS", "8"))
rnn <- list(s = 20L, r = 64L, t1 = 4L, t2 = 15L)
nsg <- list(r = 32L, l_build = 50L, c = 500L, knn_k = 64L)
ef_grid <- c(10L, 15L, 20L, 30L, 40L, 60L, 80L, 120L, 160L, 200L, 300L)
reps <- 3L  # every timing is the best of three: the machine may be shared

args <- commandArgs(trailingOnly = TRUE)
scale_arg <- grep("^scale=", args, value = TRUE)
scale <- if (length(scale_arg)) as.numeric(sub("^scale=", "", scale_arg[1])) else 1
only <- setdiff(args, scale_arg)
wanted <- function(name) !length(only) || name %in% only
scaled <- function(n) as.integer(round(n * scale))

run_data_set <- function(name, label, x) {
  set.seed(44)
  x <- x[sample.int(nrow(x)), ]
  s <- split_queries(x, scaled(10000), 43)
  data <- s$data
  queries <- s$queries
  truth <- exact_truth(data, queries, k)
  builds <- list()
  curves <- list()
  add_build <- function(method, seconds) {
    builds[[length(builds) + 1]] <<- data.frame(method = method, threads = threads, build_s = seconds)
  }
  run_query <- function(method, ef, call) {
    q <- eval.parent(substitute(timed(call, reps = reps)))
    curves[[length(curves) + 1]] <<- data.frame(method = method, ef = ef, qps = nrow(queries) / q$seconds,
                                                recall = recall_at(q$value, truth))
  }

  invisible(rs_set_threads(threads))
  b <- timed(rs_rnndescent_build(data, "euclidean", rnn$s, rnn$r, rnn$t1, rnn$t2, NULL, 42L, "float", FALSE))
  add_build("brevanta rnndescent", b$seconds)
  for (ef in ef_grid)
    run_query("brevanta rnndescent", ef, rs_rnndescent_query(b$value, queries, k, ef, NULL, FALSE, FALSE, FALSE)$idx)
  rm(b)
  gc(FALSE)

  if (has_routine("rs_nsg_build")) {
    b <- timed(rs_nsg_build(data, "euclidean", nsg$r, nsg$l_build, nsg$c, nsg$knn_k, 42L, "float", FALSE))
    add_build("brevanta nsg", b$seconds)
    for (ef in ef_grid)
      run_query("brevanta nsg", ef, rs_nsg_query(b$value, queries, k, ef, FALSE, FALSE, FALSE)$idx)
    rm(b)
    gc(FALSE)
  }

  b <- timed(rs_hnsw_build(data, "euclidean", 16L, 200L, 42L, "float", FALSE))
  add_build("brevanta hnsw", b$seconds)
  for (ef in ef_grid)
    run_query("brevanta hnsw", ef, rs_hnsw_query(b$value, queries, k, ef, FALSE, FALSE, FALSE)$idx)
  rm(b)
  gc(FALSE)
  invisible(rs_set_threads(0))

  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("rnndescent_", name, "_build"))
  report(curve_table, paste0("rnndescent_", name, "_curves"))
  plot_curves(curve_table, paste0("rnndescent_", name), sprintf("%s, k = 10, %d threads", label, threads))

  at <- function(method, target) {
    d <- curve_table[curve_table$method == method, ]
    if (!nrow(d)) return(NA_real_)
    qps_at_recall(d$recall, d$qps, target)
  }
  build_s <- function(method) {
    v <- build_table$build_s[build_table$method == method]
    if (length(v)) v else NA_real_
  }
  cat(sprintf("\n== %s: summary (%d rows indexed, %d queries) ==\n", label, nrow(data), nrow(queries)))
  cat(sprintf("build: rnndescent %.2fs, nsg %.2fs (ratio %.2f, target <= 0.5), hnsw %.2fs (ratio %.2f)\n",
              build_s("brevanta rnndescent"), build_s("brevanta nsg"),
              build_s("brevanta rnndescent") / build_s("brevanta nsg"), build_s("brevanta hnsw"),
              build_s("brevanta rnndescent") / build_s("brevanta hnsw")))
  for (target in c(0.95, 0.99)) {
    q <- at("brevanta rnndescent", target)
    cat(sprintf("QPS at recall %.2f: rnndescent %.0f, nsg %.0f (ratio %.2f, target >= 0.8 at 0.95), hnsw %.0f (ratio %.2f)\n",
                target, q, at("brevanta nsg", target), q / at("brevanta nsg", target),
                at("brevanta hnsw", target), q / at("brevanta hnsw", target)))
  }
}

if (wanted("clustered128"))
  run_data_set("clustered128", "100,000 x 128 clustered", clustered(scaled(100000), 128L, 100L, 42L))
if (wanted("bytes784"))
  run_data_set("bytes784", "60,000 x 784 integers 0..255", clustered_bytes(scaled(60000), 784, 10, 7))
