# Exhaustive search: 10,000 queries, k = 10, over 60,000 x 784 generated rows,
# against BiocNeighbors' exhaustive search, RANN, and an OpenBLAS brute force
# (sgemm + top-k, bench/core) measured in the same run.
source(file.path("bench", "R", "common.R"))

k <- 10L
x <- clustered_bytes(70000, 784, 10, 7)
s <- split_queries(x, 10000, 8)
data <- s$data
queries <- s$queries
truth <- exact_truth(data, queries, k)

rows <- list()
add <- function(method, threads, build, query, recall) {
  rows[[length(rows) + 1]] <<- data.frame(method = method, threads = threads, build_s = build, query_s = query,
                                          qps = nrow(queries) / query, recall = recall)
}

for (threads in bench_threads()) {
  invisible(rs_set_threads(threads))
  b <- timed(rs_exhaustive_build(data, "euclidean", "float"))
  q <- timed(rs_exhaustive_query(b$value, queries, k, FALSE, TRUE, FALSE), reps = 2)
  add("brevanta exhaustive (float)", threads, b$seconds, q$seconds, recall_at(q$value$idx, truth))
  b <- timed(rs_exhaustive_build(data, "euclidean", "double"))
  q <- timed(rs_exhaustive_query(b$value, queries, k, FALSE, TRUE, FALSE))
  add("brevanta exhaustive (double)", threads, b$seconds, q$seconds, recall_at(q$value$idx, truth))
}
invisible(rs_set_threads(0))

if (requireNamespace("BiocNeighbors", quietly = TRUE)) {
  for (threads in bench_threads()) {
    bp <- if (threads > 1) BiocParallel::MulticoreParam(threads) else BiocParallel::SerialParam()
    b <- timed(BiocNeighbors::buildIndex(data, BNPARAM = BiocNeighbors::ExhaustiveParam()))
    q <- timed(BiocNeighbors::queryKNN(BNINDEX = b$value, query = queries, k = k, BPPARAM = bp))
    add("BiocNeighbors exhaustive", threads, b$seconds, q$seconds, recall_at(q$value$index, truth))
  }
}

if (requireNamespace("RANN", quietly = TRUE)) {
  sub <- seq_len(500)  # a kd tree in 784 dimensions scans almost everything
  q <- timed(RANN::nn2(data, queries[sub, ], k = k, eps = 0))
  rows[[length(rows) + 1]] <- data.frame(method = "RANN kd tree (500 queries, scaled)", threads = 1L,
                                         build_s = NA, query_s = q$seconds * nrow(queries) / length(sub),
                                         qps = length(sub) / q$seconds,
                                         recall = recall_at(q$value$nn.idx, truth[sub, , drop = FALSE]))
}

peer <- file.path("build", "bench", "bench", "core", "blas_bruteforce")
if (file.exists(peer)) {
  dfile <- tempfile(fileext = ".f32")
  qfile <- tempfile(fileext = ".f32")
  write_f32_matrix(data, dfile)
  write_f32_matrix(queries, qfile)
  for (threads in bench_threads()) {
    out <- system2(peer, c(dfile, qfile, k, threads), stdout = TRUE)
    secs <- as.numeric(sub("^seconds ", "", grep("^seconds ", out, value = TRUE)))
    add("OpenBLAS sgemm + top-k (C++)", threads, NA, secs, NA)
  }
  unlink(c(dfile, qfile))
}

table <- do.call(rbind, rows)
report(table, "exhaustive")
for (threads in bench_threads()) {
  ours <- table$query_s[table$method == "brevanta exhaustive (float)" & table$threads == threads]
  blas <- table$query_s[table$method == "OpenBLAS sgemm + top-k (C++)" & table$threads == threads]
  if (length(blas)) cat(sprintf("threads %d: brevanta float / OpenBLAS brute force time = %.2f\n", threads, ours / blas))
}
