# Annoy forest: build time at 8 and 1 threads, and recall@10 against queries
# per second over a sweep of search budgets, next to the native Annoy header
# that Debian's RcppAnnoy ships (bench/core/annoy_peer, -O3 -march=native) and
# RcppAnnoy from R, all with the same number of trees, the same budgets (the
# peer's search_k) and the same thread count, measured in the same run.
# Data: 100,000 x 16 and 100,000 x 64 clustered rows from the package's
# generator, 60,000 x 784 clustered integers 0..255, and 70,000 x 784
# blank-background images; 10,000 held-out queries each.
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/annoy.R [clustered16|clustered64|bytes784|images784]
# BENCH_THREADS="8" measures 8 threads only (see common.R).
source(file.path("bench", "R", "common.R"))

k <- 10L
n_trees <- 50L
# A budget counts leaf entries, a few dozen per leaf: the small budgets stop
# after one leaf or a few, so that the curves reach down to recall 0.90.
budgets <- c(25L, 50L, 100L, 250L, 500L, 1000L, 2000L, 4000L, 8000L, 16000L, 32000L)
reps <- 2L  # every query timing is the best of two: the machine may be shared

annoy_peer <- function() {
  bin <- file.path("build", "bench", "bench", "core", "annoy_peer")
  include <- "/usr/lib/R/site-library/RcppAnnoy/include"
  if (!file.exists(file.path(include, "annoylib.h"))) return(NULL)
  if (!file.exists(bin)) {
    bin <- file.path(tempdir(), "annoy_peer")
    system2("g++", c("-std=c++17", "-O3", "-march=native", paste0("-I", include), "-o", bin,
                     file.path("bench", "core", "annoy_peer.cpp"), "-pthread"))
  }
  if (file.exists(bin)) bin else NULL
}

# The rows are shuffled before the queries are drawn unless `shuffle` is FALSE.
run_data_set <- function(name, label, x, shuffle = TRUE, split_seed = 43L) {
  if (shuffle) {
    set.seed(44)
    x <- x[sample.int(nrow(x)), ]
  }
  s <- split_queries(x, 10000L, split_seed)
  data <- s$data
  queries <- s$queries
  truth <- exact_truth(data, queries, k)
  builds <- list()
  curves <- list()
  add_build <- function(method, threads, seconds) {
    builds[[length(builds) + 1]] <<- data.frame(method = method, threads = threads, build_s = seconds)
    cat(sprintf("%s, %d thread(s): build %.2fs\n", method, threads, seconds))
  }
  add_point <- function(method, threads, budget, seconds, recall) {
    curves[[length(curves) + 1]] <<- data.frame(method = method, threads = threads, budget = budget,
                                                qps = nrow(queries) / seconds, recall = recall)
    cat(sprintf("%s, %d thread(s), budget %d: %.0f QPS, recall %.4f\n", method, threads, budget,
                nrow(queries) / seconds, recall))
  }

  peer <- annoy_peer()
  files <- NULL
  if (!is.null(peer)) {
    files <- file.path(tempdir(), paste0(name, c("_data.f32", "_queries.f32", "_truth.f32")))
    write_f32_matrix(data, files[1])
    write_f32_matrix(queries, files[2])
    write_f32_matrix(truth - 1, files[3])
  }

  for (threads in bench_threads()) {
    invisible(rs_set_threads(threads))
    b <- timed(rs_annoy_build(data, "euclidean", n_trees, 42L, "float"))
    add_build("brevanta annoy", threads, b$seconds)
    for (budget in budgets) {
      q <- timed(rs_annoy_query(b$value, queries, k, budget, FALSE, FALSE, FALSE)$idx, reps = reps)
      add_point("brevanta annoy", threads, budget, q$seconds, recall_at(q$value, truth))
    }
    rm(b)
    gc(FALSE)

    if (!is.null(peer)) {
      out <- system2(peer, c(files, n_trees, threads, k, paste(rep(budgets, reps), collapse = ",")), stdout = TRUE)
      fields <- function(prefix) strsplit(sub(prefix, "", grep(prefix, out, value = TRUE)), " ")
      add_build("annoy (native)", threads, as.numeric(fields("^build ")[[1]][1]))
      pts <- do.call(rbind, lapply(fields("^budget "), function(f) as.numeric(f[c(1, 3, 5)])))
      for (budget in budgets) {
        p <- pts[pts[, 1] == budget, , drop = FALSE]
        best <- which.max(p[, 2])
        add_point("annoy (native)", threads, budget, nrow(queries) / p[best, 2], p[best, 3])
      }
    }

    # RcppAnnoy builds and queries on R's thread only.
    if (threads == 1L && requireNamespace("RcppAnnoy", quietly = TRUE)) {
      b <- timed({
        a <- new(RcppAnnoy::AnnoyEuclidean, ncol(data))
        for (i in seq_len(nrow(data))) a$addItem(i - 1L, data[i, ])
        a$build(n_trees)
        a
      })
      add_build("annoy (RcppAnnoy)", threads, b$seconds)
      for (budget in budgets) {
        q <- timed(t(vapply(seq_len(nrow(queries)), function(i)
          b$value$getNNsByVectorList(queries[i, ], k, budget, FALSE)$item + 1L, integer(k))))
        add_point("annoy (RcppAnnoy)", threads, budget, q$seconds, recall_at(q$value, truth))
      }
      rm(b)
      gc(FALSE)
    }
  }
  invisible(rs_set_threads(0))
  unlink(files)

  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("annoy_", name, "_build"))
  report(curve_table, paste0("annoy_", name, "_curves"))
  for (threads in bench_threads())
    plot_curves(curve_table[curve_table$threads == threads, ], paste0("annoy_", name, "_t", threads),
                sprintf("%s, k = 10, %d trees, %d thread(s)", label, n_trees, threads))

  at <- function(method, threads, target) qps_of(curve_table, method, target, threads)
  build_s <- function(method, threads) build_seconds_of(build_table, method, threads)
  cat(sprintf("\n== %s: summary ==\n", label))
  for (threads in bench_threads()) {
    ours <- build_s("brevanta annoy", threads)
    native <- build_s("annoy (native)", threads)
    cat(sprintf("threads %d: build brevanta %.2fs, annoy native %.2fs (ratio %.2f, target <= 1), RcppAnnoy %.2fs\n",
                threads, ours, native, ours / native, build_s("annoy (RcppAnnoy)", threads)))
    for (target in c(0.90, 0.95)) {
      q <- at("brevanta annoy", threads, target)
      qn <- at("annoy (native)", threads, target)
      cat(sprintf("  QPS at recall %.2f: brevanta %.0f, annoy native %.0f (ratio %.2f, target >= 1.5), RcppAnnoy %.0f\n",
                  target, q, qn, q / qn, at("annoy (RcppAnnoy)", threads, target)))
    }
  }
}

only <- commandArgs(trailingOnly = TRUE)
wanted <- function(name) !length(only) || name %in% only
if (wanted("clustered16"))
  run_data_set("clustered16", "100,000 x 16 clustered (90,000 indexed)", rs_data_clustered(100000L, 16L, 100L, 42L)$data)
if (wanted("clustered64"))
  run_data_set("clustered64", "100,000 x 64 clustered (90,000 indexed)", rs_data_clustered(100000L, 64L, 100L, 42L)$data)
if (wanted("bytes784"))
  run_data_set("bytes784", "60,000 x 784 integers 0..255 (50,000 indexed)", clustered_bytes(60000, 784, 10, 7))
if (wanted("images784"))
  run_data_set("images784", "70,000 x 784 blank-background images (60,000 indexed)", blank_images(70000L, 42L),
               shuffle = FALSE, split_seed = 42L)
