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
  ivf = list(
    metrics = c("euclidean", "cosine"),
    build = function(x, metric, precision) rs_ivf_build(x, metric, 3L, NULL, FALSE, 1L, precision, FALSE),
    # Every cell probed: the answers of a damaged file need no cell order.
    query = function(h, q, k) rs_ivf_query(h, q, k, 1000L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_ivf_self(h, k, 2L, FALSE, TRUE, FALSE)
  ),
  kmknn = list(
    metrics = c("euclidean", "cosine"),
    build = function(x, metric, precision) rs_kmknn_build(x, metric, NULL, NULL, FALSE, 1L, precision, FALSE),
    query = function(h, q, k) rs_kmknn_query(h, q, k, FALSE, TRUE, FALSE),
    self = function(h, k) rs_kmknn_self(h, k, FALSE, TRUE, FALSE)
  ),
  lsh = list(
    build = function(x, metric, precision) rs_lsh_build(x, metric, 2L, 4L, NULL, 1L, precision),
    query = function(h, q, k) rs_lsh_query(h, q, k, NULL, NULL, FALSE, TRUE, FALSE),
    self = function(h, k) rs_lsh_self(h, k, NULL, NULL, FALSE, TRUE, FALSE),
    metrics = c("euclidean", "cosine")
  ),
  nndescent = list(
    build = function(x, metric, precision)
      rs_nndescent_build(x, metric, 4L, 0.001, 0.5, 3L, NULL, 2L, 1L, precision, FALSE),
    query = function(h, q, k) rs_nndescent_query(h, q, k, 16L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_nndescent_self(h, k, 16L, FALSE, TRUE, FALSE)
  ),
  vamana = list(
    build = function(x, metric, precision) rs_vamana_build(x, metric, 4L, 12L, 1.0, 1.2, 1L, precision),
    query = function(h, q, k) rs_vamana_query(h, q, k, 16L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_vamana_self(h, k, 16L, FALSE, TRUE, FALSE)
  ),
  nsg = list(
    build = function(x, metric, precision) rs_nsg_build(x, metric, 4L, 8L, 16L, 4L, 1L, precision, FALSE),
    query = function(h, q, k) rs_nsg_query(h, q, k, 16L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_nsg_self(h, k, 16L, FALSE, TRUE, FALSE)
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
  ),
  rnndescent = list(
    build = function(x, metric, precision) rs_rnndescent_build(x, metric, 4L, 6L, 2L, 2L, 2L, 1L, precision, FALSE),
    query = function(h, q, k) rs_rnndescent_query(h, q, k, 16L, NULL, FALSE, TRUE, FALSE),
    self = function(h, k) rs_rnndescent_self(h, k, 16L, NULL, FALSE, TRUE, FALSE)
  ),
  soar = list(
    metrics = c("euclidean", "cosine"),
    build = function(x, metric, precision)
      rs_soar_build(x, metric, 4L, NULL, NULL, NULL, FALSE, 1L, precision, FALSE),
    # Every cell probed, as for IVF.
    query = function(h, q, k) rs_soar_query(h, q, k, 1000L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_soar_self(h, k, 2L, FALSE, TRUE, FALSE)
  )
)
kind_metrics <- function(kind) if (is.null(kind$metrics)) c("euclidean", "cosine", "manhattan") else kind$metrics

# The bytes of a saved index, and a directory holding given bytes as index.bin.
index_bytes <- function(dir) {
  f <- file.path(dir, "index.bin")
  readBin(f, "raw", file.size(f))
}
# Memory-backed scratch where there is one: the sweep writes thousands of files.
scratch_dir <- function() {
  shm <- "/dev/shm"
  tempfile("brevanta-", tmpdir = if (file.access(shm, 2) == 0) shm else tempdir())
}
put_index_bytes <- function(dir, bytes) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  writeBin(bytes, file.path(dir, "index.bin"))
}

# Loads damaged bytes as `algo`: either an R error, or an index that answers a
# query and a self-query with correctly shaped results. Returns "error" or
# "loaded", or what went wrong.
load_damaged <- function(dir, bytes, kind, algo) {
  put_index_bytes(dir, bytes)
  h <- tryCatch(rs_ann_load(dir, algo), error = function(e) NULL)
  if (is.null(h)) return("error")
  info <- rs_ann_info(h)
  q <- matrix(seq_len(2 * info$dim) / 7, 2, info$dim)
  res <- tryCatch(kind$query(h, q, 3L), error = conditionMessage)
  if (!is.list(res) || !identical(dim(res$idx), c(2L, 3L))) return(paste("query:", res))
  self <- tryCatch(kind$self(h, 2L), error = conditionMessage)
  if (!is.list(self) || !identical(dim(self$idx), c(info$n, 2L))) return(paste("self-query:", self))
  "loaded"
}
