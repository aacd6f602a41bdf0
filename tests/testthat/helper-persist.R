# Every kind that can be saved and loaded: how to build a small index of it and
# how to query it, and the metrics it measures when not all three. A kind joins
# the round-trip tests and the corruption sweep by adding one entry here.
persist_kinds <- list(
  annoy = list(
    metrics = c("euclidean", "cosine"),
    build = function(x, metric, precision) rs_annoy_build(x, metric, 3L, 1L, precision),
    query = function(h, q, k) rs_annoy_query(h, q, k, 20L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_annoy_self(h, k, 20L, FALSE, TRUE, FALSE)
  ),
  exhaustive = list(
    build = function(x, metric, precision) rs_exhaustive_build(x, metric, precision),
    query = function(h, q, k) rs_exhaustive_query(h, q, k, FALSE, TRUE, FALSE),
    self = function(h, k) rs_exhaustive_self(h, k, FALSE, TRUE, FALSE)
  ),
  hnsw = list(
    build = function(x, metric, precision) rs_hnsw_build(x, metric, 4L, 20L, 1L, precision, FALSE),
    query = function(h, q, k) rs_hnsw_query(h, q, k, 16L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_hnsw_self(h, k, 16L, FALSE, TRUE, FALSE)
  ),
  lsh = list(
    build = function(x, metric, precision) rs_lsh_build(x, metric, 2L, 4L, NULL, 1L, precision),
    query = function(h, q, k) rs_lsh_query(h, q, k, NULL, NULL, FALSE, TRUE, FALSE),
    self = function(h, k) rs_lsh_self(h, k, NULL, NULL, FALSE, TRUE, FALSE),
    metrics = c("euclidean", "cosine")
  ),
  vamana = list(
    build = function(x, metric, precision) rs_vamana_build(x, metric, 4L, 12L, 1.0, 1.2, 1L, precision),
    query = function(h, q, k) rs_vamana_query(h, q, k, 16L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_vamana_self(h, k, 16L, FALSE, TRUE, FALSE)
  ),
  kdtree = list(
    build = function(x, metric, precision) rs_kdtree_build(x, metric, 3L, 1L, precision),
    query = function(h, q, k) rs_kdtree_query(h, q, k, 30L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_kdtree_self(h, k, NULL, FALSE, TRUE, FALSE)
  ),
  balltree = list(
    metrics = c("euclidean", "cosine"),
    build = function(x, metric, precision) rs_balltree_build(x, metric, 1L, precision),
    query = function(h, q, k) rs_balltree_query(h, q, k, 30L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_balltree_self(h, k, NULL, FALSE, TRUE, FALSE)
  )
)
kind_metrics <- function(kind) if (is.null(kind$metrics)) c("euclidean", "cosine", "manhattan") else kind$metrics

# The bytes of a saved index, and a directory holding given bytes as index.bin.
index_bytes <- function(dir) {
  f <- file.path(dir, "index.bin")
  readBin(f, "raw", file.size(f))
}
put_index_bytes <- function(dir, bytes) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  writeBin(bytes, file.path(dir, "index.bin"))
}

# Loads damaged bytes as `algo`: either an R error, or an index whose queries
# answer with correctly shaped results. Returns "error" or "loaded"; anything
# else (a crash, a wrong shape) fails the caller.
load_damaged <- function(dir, bytes, kind, algo, dim) {
  put_index_bytes(dir, bytes)
  h <- tryCatch(rs_ann_load(dir, algo), error = function(e) NULL)
  if (is.null(h)) return("error")
  info <- rs_ann_info(h)
  q <- matrix(seq_len(2 * dim) / 7, 2, dim)
  res <- tryCatch(kind$query(h, q, 3L), error = function(e) NULL)
  if (info$dim == dim && (is.null(res) || !identical(dim(res$idx), c(2L, 3L))))
    return("bad query shape")
  self <- tryCatch(kind$self(h, 2L), error = function(e) NULL)
  if (!is.null(self) && !identical(dim(self$idx), c(info$n, 2L))) return("bad self shape")
  "loaded"
}
