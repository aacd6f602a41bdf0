# HNSW query cost against the number of rows: queries per second at the same
# ef_search on 100,000 and 1,000,000 clustered rows (m = 16, ef_construction
# = 100, 8 threads, best of three), with recall@10 on a sample of queries
# against exhaustive search. A search costs what it visits, so the rate
# should fall only by the few extra hops a larger graph needs: the native probe
# (bench/core/graph_probe, built with the bench preset when present) builds the
# same kind of index over the same rows and counts the layer-0 nodes a query
# scores and expands at that ef, shown beside the rates.
# Run from the repository root: R_LIBS=.rlib Rscript bench/R/hnsw_scaling.R
source(file.path("bench", "R", "common.R"))

# The probe binary of the bench build, built on demand; NULL without it.
graph_probe <- function() {
  bin <- file.path("build", "bench", "bench", "core", "graph_probe")
  if (!file.exists(bin))
    system2("cmake", c("--preset", "bench"), stdout = FALSE, stderr = FALSE) == 0 &&
      system2("cmake", c("--build", file.path("build", "bench"), "--target", "graph_probe"),
              stdout = FALSE, stderr = FALSE) == 0
  if (file.exists(bin)) bin else NULL
}

# Mean layer-0 nodes scored and expanded per query at ef on the probe's own
# build (same m, ef_construction and threads), or NAs without the probe.
visits <- function(x, queries, truth) {
  probe <- graph_probe()
  if (is.null(probe)) return(c(visited = NA_real_, expanded = NA_real_))
  files <- file.path(tempdir(), c("scale_data.f32", "scale_queries.f32", "scale_truth.f32"))
  on.exit(unlink(files))
  write_f32_matrix(x, files[1])
  write_f32_matrix(queries, files[2])
  write_f32_matrix(truth - 1, files[3])
  out <- system2(probe, c("hnsw", files, 16L, 100L, threads, threads, k, ef), stdout = TRUE)
  f <- strsplit(grep("^ef ", out, value = TRUE), " ")[[1]]
  c(visited = as.numeric(f[8]), expanded = as.numeric(f[10]))
}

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
  v <- visits(x, queries[sample_rows, ], truth)
  rows[[length(rows) + 1]] <- data.frame(n = n, build_s = b$seconds, qps = nq / q$seconds,
                                         recall = recall_at(q$value[sample_rows, ], truth),
                                         visited = v[["visited"]], expanded = v[["expanded"]])
  rm(b, x)
  gc(FALSE)
}
invisible(rs_set_threads(0))
table <- do.call(rbind, rows)
report(table, "hnsw_scaling")
cat(sprintf("QPS at 1,000,000 rows / QPS at 100,000 rows, ef_search %d: %.2f\n", ef, table$qps[2] / table$qps[1]))
cat(sprintf("nodes scored per query, 1,000,000 rows / 100,000 rows: %.2f; time per scored node, same ratio: %.2f\n",
            table$visited[2] / table$visited[1],
            (table$visited[1] * table$qps[1]) / (table$visited[2] * table$qps[2])))
