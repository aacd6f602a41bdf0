# Vamana: 100,000 x 128 clustered rows plus 10,000 held-out queries, k = 10.
# Build time and recall/QPS over ef_search at 8 and 1 threads, next to
# brevanta's HNSW (m = 16, ef_construction = 200) and native hnswlib through
# RcppHNSW (same m and ef_construction, same thread count) measured in the same run.
# With k = 10 the search list is never narrower than 10 (max(k, ef_search)), so
# the lowest points of the Vamana curve may already lie above recall 0.95; its
# QPS at 0.95 is then that of its fastest point.
source(file.path("bench", "R", "common.R"))

k <- 10L
r <- 32L
l_build <- 100L
ef_grid <- c(10L, 15L, 20L, 30L, 40L, 50L, 75L, 100L, 150L, 200L)
x <- clustered(110000, 128, 100, 42)
s <- split_queries(x, 10000, 43)
data <- s$data
queries <- s$queries
truth <- exact_truth(data, queries, k)

builds <- list()
curves <- list()
add_build <- function(method, threads, seconds) {
  builds[[length(builds) + 1]] <<- data.frame(method = method, threads = threads, build_s = seconds)
}
add_point <- function(method, threads, ef, q) {
  curves[[length(curves) + 1]] <<- data.frame(method = method, threads = threads, ef = ef,
                                              qps = nrow(queries) / q$seconds, recall = q$recall)
}
# Times one query call (best of three: the machine may be shared); its recall
# against the exhaustive truth.
run_query <- function(call) {
  q <- eval.parent(substitute(timed(call, reps = 3L)))
  list(seconds = q$seconds, recall = recall_at(q$value, truth))
}

with_hnsw <- has_routine("rs_hnsw_build")
with_hnswlib <- requireNamespace("RcppHNSW", quietly = TRUE)
default_recall <- c()

for (threads in bench_threads()) {
  invisible(rs_set_threads(threads))
  b <- timed(rs_vamana_build(data, "euclidean", r, l_build, 1, 1.2, 42L, "float"))
  add_build("brevanta vamana", threads, b$seconds)
  h <- b$value
  q <- run_query(rs_vamana_query(h, queries, k, NULL, FALSE, FALSE, FALSE)$idx)
  default_recall[as.character(threads)] <- q$recall
  for (ef in ef_grid)
    add_point("brevanta vamana", threads, ef,
              run_query(rs_vamana_query(h, queries, k, ef, FALSE, FALSE, FALSE)$idx))
  rm(h, b)
  if (with_hnsw) {
    b <- timed(rs_hnsw_build(data, "euclidean", 16L, 200L, 42L, "float", FALSE))
    add_build("brevanta hnsw", threads, b$seconds)
    h <- b$value
    for (ef in ef_grid)
      add_point("brevanta hnsw", threads, ef,
                run_query(rs_hnsw_query(h, queries, k, ef, FALSE, FALSE, FALSE)$idx))
    rm(h, b)
  }
  if (with_hnswlib) {
    b <- timed(RcppHNSW::hnsw_build(data, distance = "l2", M = 16, ef = 200, progress = "none",
                                    n_threads = threads))
    add_build("hnswlib (RcppHNSW)", threads, b$seconds)
    for (ef in ef_grid)
      add_point("hnswlib (RcppHNSW)", threads, ef,
                run_query(RcppHNSW::hnsw_search(queries, b$value, k, ef = ef, progress = "none",
                                                n_threads = threads)$idx))
    rm(b)
  }
  gc(FALSE)
}
invisible(rs_set_threads(0))

build_table <- do.call(rbind, builds)
curve_table <- do.call(rbind, curves)
report(build_table, "vamana_build")
report(curve_table, "vamana_curves")
for (threads in bench_threads()) {
  pts <- curve_table[curve_table$threads == threads, ]
  plot_curves(pts, paste0("vamana_t", threads),
              sprintf("100,000 x 128 clustered, k = 10, %d thread(s)", threads))
}

cat("\n== summary ==\n")
qps95 <- function(method, threads) {
  d <- curve_table[curve_table$method == method & curve_table$threads == threads, ]
  if (!nrow(d)) return(NA_real_)
  qps_at_recall(d$recall, d$qps, 0.95)
}
build_s <- function(method, threads) build_seconds_of(build_table, method, threads)
for (threads in bench_threads()) {
  cat(sprintf("threads %d: vamana build %.2fs; recall@10 at the default width %.4f\n", threads,
              build_s("brevanta vamana", threads), default_recall[as.character(threads)]))
  cat(sprintf("  build time vamana / hnswlib = %.2f (target <= 2)\n",
              build_s("brevanta vamana", threads) / build_s("hnswlib (RcppHNSW)", threads)))
  cat(sprintf(paste0("  QPS at recall 0.95: vamana %.0f, brevanta hnsw %.0f, hnswlib %.0f; ",
                     "vamana / brevanta hnsw = %.2f (target >= 0.9)\n"),
              qps95("brevanta vamana", threads), qps95("brevanta hnsw", threads),
              qps95("hnswlib (RcppHNSW)", threads),
              qps95("brevanta vamana", threads) / qps95("brevanta hnsw", threads)))
}
