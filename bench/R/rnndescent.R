# Relative NN-Descent: build time and recall@10 against queries per second over
# ef_search, next to brevanta's NSG (when the build has it) and brevanta's HNSW
# (m = 16, ef_construction = 200), all at 8 threads (or the first of BENCH_THREADS)
# in the same run. Three data sets, 10,000 held-out queries each: 100,000 x 128
# clustered rows from the package's generator, 60,000 x 784 clustered
# non-negative integers 0..255, and 70,000 blank-background images of 784
# columns, whose coordinates tie heavily (the queries' entry points come from
# a kd forest, which must split past the ties).
# Targets: RNN-Descent build at most 0.5 x NSG's, QPS at recall 0.95 at least
# 0.8 x NSG's.
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/rnndescent.R [clustered128|bytes784|blank784] [scale=0.1]
# or, pinned: BENCH_THREADS=2 taskset -c 4,5 Rscript bench/R/rnndescent.R
# scale shrinks the row counts (queries included) for a quick run.
source(file.path("bench", "R", "common.R"))

k <- 10L
# Pinned runs on a shared machine set BENCH_THREADS to their core count.
threads <- bench_threads()[1]
rnn <- list(s = 20L, r = 64L, t1 = 4L, t2 = 15L)
rnn_k_search <- c(32L, rnn$r)  # the default, and all r slots
rnn_method <- function(ks) sprintf("brevanta rnndescent k_search=%d", ks)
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
  # All three indexes are held at once so that their queries can be timed
  # interleaved, each ef in turn, and drift on a shared machine hits them alike.
  b <- timed(rs_rnndescent_build(data, "euclidean", rnn$s, rnn$r, rnn$t1, rnn$t2, NULL, 42L, "float", FALSE))
  add_build("brevanta rnndescent", b$seconds)
  rnn_index <- b$value
  nsg_index <- NULL
  if (has_routine("rs_nsg_build")) {
    b <- timed(rs_nsg_build(data, "euclidean", nsg$r, nsg$l_build, nsg$c, nsg$knn_k, 42L, "float", FALSE))
    add_build("brevanta nsg", b$seconds)
    nsg_index <- b$value
  }
  b <- timed(rs_hnsw_build(data, "euclidean", 16L, 200L, 42L, "float", FALSE))
  add_build("brevanta hnsw", b$seconds)
  hnsw_index <- b$value
  rm(b)
  gc(FALSE)

  for (ef in ef_grid) {
    # k_search: the default, and every slot of a list (as NSG and HNSW read).
    for (ks in rnn_k_search)
      run_query(rnn_method(ks), ef, rs_rnndescent_query(rnn_index, queries, k, ef, ks, FALSE, FALSE, FALSE)$idx)
    if (!is.null(nsg_index))
      run_query("brevanta nsg", ef, rs_nsg_query(nsg_index, queries, k, ef, FALSE, FALSE, FALSE)$idx)
    run_query("brevanta hnsw", ef, rs_hnsw_query(hnsw_index, queries, k, ef, FALSE, FALSE, FALSE)$idx)
  }
  rm(rnn_index, nsg_index, hnsw_index)
  gc(FALSE)
  invisible(rs_set_threads(0))

  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("rnndescent_", name, "_build"))
  report(curve_table, paste0("rnndescent_", name, "_curves"))
  plot_curves(curve_table, paste0("rnndescent_", name), sprintf("%s, k = 10, %d threads", label, threads))

  at <- function(method, target) qps_of(curve_table, method, target)
  build_s <- function(method) build_seconds_of(build_table, method)
  cat(sprintf("\n== %s: summary (%d rows indexed, %d queries) ==\n", label, nrow(data), nrow(queries)))
  cat(sprintf("build: rnndescent %.2fs, nsg %.2fs (ratio %.2f, target <= 0.5), hnsw %.2fs (ratio %.2f)\n",
              build_s("brevanta rnndescent"), build_s("brevanta nsg"),
              build_s("brevanta rnndescent") / build_s("brevanta nsg"), build_s("brevanta hnsw"),
              build_s("brevanta rnndescent") / build_s("brevanta hnsw")))
  for (target in c(0.95, 0.99)) {
    # The best k_search at this recall, reported with the figure.
    by_ks <- vapply(rnn_k_search, function(ks) at(rnn_method(ks), target), 0)
    best <- if (all(is.na(by_ks))) 1L else which.max(by_ks)
    q <- by_ks[best]
    cat(sprintf("QPS at recall %.2f: rnndescent %.0f (k_search %d), nsg %.0f (ratio %.2f, target >= 0.8 at 0.95), hnsw %.0f (ratio %.2f)\n",
                target, q, rnn_k_search[best], at("brevanta nsg", target), q / at("brevanta nsg", target),
                at("brevanta hnsw", target), q / at("brevanta hnsw", target)))
  }
}

if (wanted("clustered128"))
  run_data_set("clustered128", "100,000 x 128 clustered", clustered(scaled(100000), 128L, 100L, 42L))
if (wanted("bytes784"))
  run_data_set("bytes784", "60,000 x 784 integers 0..255", clustered_bytes(scaled(60000), 784, 10, 7))
if (wanted("blank784"))
  run_data_set("blank784", "70,000 blank-background images 28 x 28", blank_images(scaled(70000), 42L))
