# kd forest: build time and recall@10 against queries per second, sweeping our
# search_budget against the `checks` of FLANN's randomized kd forest (native,
# bench/core/flann_peer, built with -O3 -march=native) with the same number of
# trees and threads, measured in the same run. Clustered rows from the
# package's generator (16 and 64 columns), and 70,000 blank-background images
# of 784 columns (60,000 indexed), whose coordinates tie heavily; held-out
# queries, truth from the exhaustive index. On the images a probe also counts
# the rows a one-tree forest returns from the query's own leaf (budget 1).
# Run from the repository root:
#   R_LIBS=.rlib Rscript bench/R/kdtree.R [n] [n_query] [clustered16] [clustered64] [blank784]
# n and n_query size the clustered sets; named sets narrow the run to them.
source(file.path("bench", "R", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
numbers <- suppressWarnings(as.integer(args))
only <- args[is.na(numbers)]
numbers <- numbers[!is.na(numbers)]
wanted <- function(name) !length(only) || name %in% only
n_total <- if (length(numbers) >= 1) numbers[1] else 100000L
n_query <- if (length(numbers) >= 2) numbers[2] else 10000L
k <- 10L
n_trees <- 8L
budget_grid <- c(50L, 100L, 200L, 300L, 500L, 800L, 1200L, 2000L, 3000L, 5000L)
reps <- 3L

# How many rows a one-tree forest scores with a budget of 1: the query's leaf,
# at most 64 rows unless the tree could not split it.
first_leaf_probe <- function(data, queries) {
  h <- rs_kdtree_build(data, "euclidean", 1L, 42L, "float")
  q <- queries[seq_len(min(200L, nrow(queries))), , drop = FALSE]
  found <- rowSums(!is.na(rs_kdtree_query(h, q, nrow(data), 1L, FALSE, FALSE, FALSE)$idx))
  cat(sprintf("first-leaf probe (1 tree, budget 1, %d queries): rows scored max %d, median %.0f, mean %.1f\n",
              nrow(q), max(found), stats::median(found), mean(found)))
}

flann_peer <- function() {
  bin <- file.path("build", "bench", "bench", "core", "flann_peer")
  if (system2("pkg-config", c("--exists", "flann")) != 0) return(NULL)
  if (!file.exists(bin)) {
    bin <- file.path(tempdir(), "flann_peer")
    flags <- strsplit(system2("pkg-config", c("--cflags", "--libs", "flann"), stdout = TRUE), " ")[[1]]
    system2("g++", c("-std=c++17", "-O3", "-march=native", "-o", bin, file.path("bench", "core", "flann_peer.cpp"),
                     "-pthread", flags))
  }
  if (file.exists(bin)) bin else NULL
}

run_data_set <- function(name, label, x, n_query, budgets = budget_grid, probe = FALSE) {
  s <- split_queries(x, n_query, 43)
  data <- s$data
  queries <- s$queries
  truth <- exact_truth(data, queries, k)
  if (probe) first_leaf_probe(data, queries)
  builds <- list()
  curves <- list()
  add_point <- function(method, threads, budget, qps, recall) {
    curves[[length(curves) + 1]] <<- data.frame(method = method, threads = threads, budget = budget,
                                                qps = qps, recall = recall)
  }
  peer <- flann_peer()
  files <- file.path(tempdir(), paste0(name, c("_data.f32", "_queries.f32", "_truth.f32")))
  if (!is.null(peer)) {
    write_f32_matrix(data, files[1])
    write_f32_matrix(queries, files[2])
    write_f32_matrix(truth - 1, files[3])
  }
  for (threads in bench_threads()) {
    invisible(rs_set_threads(threads))
    b <- timed(rs_kdtree_build(data, "euclidean", n_trees, 42L, "float"), reps = reps)
    builds[[length(builds) + 1]] <- data.frame(method = "brevanta kdtree", threads = threads, build_s = b$seconds)
    for (budget in budgets) {
      q <- timed(rs_kdtree_query(b$value, queries, k, budget, FALSE, FALSE, FALSE)$idx, reps = reps)
      add_point("brevanta kdtree", threads, budget, nrow(queries) / q$seconds, recall_at(q$value, truth))
    }
    if (!is.null(peer)) {
      out <- system2(peer, c(files, n_trees, threads, k, paste(rep(budgets, reps), collapse = ",")),
                     stdout = TRUE)
      builds[[length(builds) + 1]] <- data.frame(method = "FLANN kd forest (native)", threads = threads,
                                                 build_s = as.numeric(sub("^build ", "", out[1])))
      pts <- do.call(rbind, lapply(strsplit(out[-1], " "), function(f) as.numeric(f[c(2, 4, 6)])))
      for (budget in budgets) {
        p <- pts[pts[, 1] == budget, , drop = FALSE]
        best <- which.max(p[, 2])
        add_point("FLANN kd forest (native)", threads, budget, p[best, 2], p[best, 3])
      }
    }
  }
  invisible(rs_set_threads(0))
  unlink(files)
  build_table <- do.call(rbind, builds)
  curve_table <- do.call(rbind, curves)
  report(build_table, paste0("kdtree_", name, "_build"))
  report(curve_table, paste0("kdtree_", name, "_curves"))
  cat(sprintf("\n== %s: summary (%d trees) ==\n", label, n_trees))
  for (threads in bench_threads()) {
    bt <- build_table[build_table$threads == threads, ]
    cat(sprintf("threads %d: build brevanta %.3fs, FLANN %.3fs (ratio %.2f, target <= 1; FLANN builds on one thread)\n",
                threads, bt$build_s[1], bt$build_s[2], bt$build_s[1] / bt$build_s[2]))
    for (target in c(0.90, 0.95)) {
      at <- function(m) {
        d <- curve_table[curve_table$method == m & curve_table$threads == threads, ]
        if (!nrow(d)) NA_real_ else qps_at_recall(d$recall, d$qps, target)
      }
      ours <- at("brevanta kdtree")
      theirs <- at("FLANN kd forest (native)")
      cat(sprintf("  QPS at recall %.2f: brevanta %.0f, FLANN %.0f (ratio %.2f, target >= 1.2)\n",
                  target, ours, theirs, ours / theirs))
    }
    plot_curves(curve_table[curve_table$threads == threads, ], paste0("kdtree_", name, "_t", threads),
                sprintf("%s, k = 10, %d trees, %d thread(s)", label, n_trees, threads))
  }
}

for (dim in c(16L, 64L)) {
  name <- paste0("clustered", dim)
  if (wanted(name))
    run_data_set(name, sprintf("%d x %d clustered", n_total, dim), rs_data_clustered(n_total, dim, 100L, 42L)$data,
                 n_query)
}
# 784 wide columns need many more leaf entries for the same recall.
if (wanted("blank784"))
  run_data_set("blank784", "70,000 blank-background images 28 x 28 (60,000 indexed)", blank_images(70000L, 42L),
               10000L, budgets = c(budget_grid, 8000L, 12000L, 20000L), probe = TRUE)
