# LSH: build time, and recall@10 against queries per second over a grid of
# tables, bits per hash and probes, next to our exhaustive index (and our IVF
# once it exists) on the same data and thread count, measured in the same run.
# Data: 100,000 x 128 clustered rows from the package's generator, 10,000 of
# them held out as queries; k = 10; 8 threads.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/lsh.R [quick]
source(file.path("bench", "R", "common.R"))

k <- 10L
threads <- 8L
quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
reps <- if (quick) 1L else 3L
# (tables, bits per hash); slot bits left at their default (2 for Euclidean).
configs <- list(c(8L, 12L), c(16L, 16L), c(32L, 14L), c(32L, 16L), c(48L, 16L), c(32L, 18L))
if (quick) configs <- configs[1:4]
probe_grid <- if (quick) c(0L, 1L, 2L, 4L, 8L) else c(0L, 1L, 2L, 3L, 4L, 6L, 8L, 12L, 16L, 32L)

x <- rs_data_clustered(100000L, 128L, 100L, 42L)$data
set.seed(44)
x <- x[sample.int(nrow(x)), ]
s <- split_queries(x, 10000, 43)
data <- s$data
queries <- s$queries
invisible(rs_set_threads(threads))

builds <- list()
curves <- list()
add_build <- function(method, seconds) {
  builds[[length(builds) + 1]] <<- data.frame(method = method, threads = threads, build_s = seconds)
}
add_point <- function(method, setting, seconds, recall) {
  curves[[length(curves) + 1]] <<- data.frame(method = method, setting = setting, qps = nrow(queries) / seconds,
                                              recall = recall)
}

b <- timed(rs_exhaustive_build(data, "euclidean", "float"))
add_build("brevanta exhaustive", b$seconds)
q <- timed(rs_exhaustive_query(b$value, queries, k, FALSE, FALSE, FALSE)$idx, reps = reps)
truth <- q$value
add_point("brevanta exhaustive", "exact", q$seconds, 1)
rm(b)

for (cfg in configs) {
  method <- sprintf("brevanta lsh %d x %d bits", cfg[1], cfg[2])
  b <- timed(rs_lsh_build(data, "euclidean", cfg[1], cfg[2], NULL, 42L, "float"))
  add_build(method, b$seconds)
  for (np in probe_grid) {
    q <- timed(rs_lsh_query(b$value, queries, k, np, NULL, FALSE, FALSE, FALSE)$idx, reps = reps)
    add_point(method, paste("n_probe", np), q$seconds, recall_at(q$value, truth))
  }
  rm(b)
  gc(FALSE)
}

if (has_routine("rs_ivf_build")) {
  b <- timed(rs_ivf_build(data, "euclidean", NULL, NULL, FALSE, 42L, "float", FALSE))
  add_build("brevanta ivf", b$seconds)
  for (np in c(1L, 2L, 4L, 8L, 16L, 32L)) {
    q <- timed(rs_ivf_query(b$value, queries, k, np, FALSE, FALSE, FALSE)$idx, reps = reps)
    add_point("brevanta ivf", paste("nprobe", np), q$seconds, recall_at(q$value, truth))
  }
  rm(b)
}
invisible(rs_set_threads(0))

build_table <- do.call(rbind, builds)
curve_table <- do.call(rbind, curves)
report(build_table, "lsh_clustered128_build")
report(curve_table, "lsh_clustered128_curves")
plot_curves(curve_table[curve_table$method != "brevanta exhaustive", ], "lsh_clustered128",
            sprintf("100,000 x 128 clustered (90,000 indexed), k = 10, %d threads", threads))

exact_qps <- curve_table$qps[curve_table$method == "brevanta exhaustive"]
cat(sprintf("\n== summary ==\nexhaustive: %.0f QPS\n", exact_qps))
for (method in setdiff(unique(curve_table$method), "brevanta exhaustive")) {
  d <- curve_table[curve_table$method == method, ]
  at <- qps_at_recall(d$recall, d$qps, 0.90)
  cat(sprintf("%-28s QPS at recall 0.90: %7.0f (%.2f x exhaustive, target >= 3)\n", method, at, at / exact_qps))
}
