# HNSW query cost against the number of rows: queries per second at the same
# ef_search on 100,000 and 1,000,000 clustered rows (m = 16, ef_construction
# = 100, 8 threads, best of three), with recall@10 on a sample of queries
# against exhaustive search. A search costs what it visits, so the rate
# should fall only by the few extra hops a larger graph needs.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/hnsw_scaling.R
source(file.path("bench", "R", "common.R"))

k <- 10L
ef <- 64L
dim <- 32L
nq <- 10000L
threads <- 8L
invisible(rs_set_threads(threads))

rows <- list()
for (n in c(100000L, 1000000L)) {
  # Held-out rows of the same clusters as queries.
  s <- split_queries(rs_data_clustered(n + nq, dim, 50L, 42L)$data, nq, 43)
  x <- s$data
  queries <- s$queries
  b <- timed(rs_hnsw_build(x, "euclidean", 16L, 100L, 42L, "float", FALSE))
  q <- timed(rs_hnsw_query(b$value, queries, k, ef, FALSE, FALSE, FALSE)$idx, reps = 3L)
  sample_rows <- seq_len(500)
  truth <- rs_exhaustive_query(rs_exhaustive_build(x, "euclidean", "float"), queries[sample_rows, ], k, FALSE,
                               FALSE, FALSE)$idx
  rows[[length(rows) + 1]] <- data.frame(n = n, build_s = b$seconds, qps = nq / q$seconds,
                                         recall = recall_at(q$value[sample_rows, ], truth))
  rm(b, x)
  gc(FALSE)
}
invisible(rs_set_threads(0))
table <- do.call(rbind, rows)
report(table, "hnsw_scaling")
cat(sprintf("QPS at 1,000,000 rows / QPS at 100,000 rows, ef_search %d: %.2f\n", ef, table$qps[2] / table$qps[1]))
