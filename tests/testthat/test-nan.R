# Missing values in the data or the queries, for every index kind built so far:
# a NaN distance ranks after every number, never displaces a finite neighbour,
# and reaches R as NaN (neither 0, which reads as an exact match, nor NA).
nan_fixture <- function() {
  set.seed(3)
  x <- matrix(rnorm(300 * 4), 300)
  x[c(3, 50, 120), 2] <- NA
  x[200, ] <- NA
  q <- matrix(rnorm(40 * 4), 40)
  q[5, 1] <- NA
  q[9, ] <- NaN
  list(x = x, q = q, x_na = !stats::complete.cases(x), q_na = !stats::complete.cases(q))
}

nan_kinds <- list(
  annoy = list(
    build = function(x, p) rs_annoy_build(x, "euclidean", 3L, 1L, p),
    query = function(h, q, k) rs_annoy_query(h, q, k, 900L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_annoy_self(h, k, 900L, FALSE, TRUE, FALSE)),
  exhaustive = list(
    build = function(x, p) rs_exhaustive_build(x, "euclidean", p),
    query = function(h, q, k) rs_exhaustive_query(h, q, k, FALSE, TRUE, FALSE),
    self = function(h, k) rs_exhaustive_self(h, k, FALSE, TRUE, FALSE)),
  hnsw = list(
    build = function(x, p) rs_hnsw_build(x, "euclidean", 8L, 60L, 1L, p, FALSE),
    query = function(h, q, k) rs_hnsw_query(h, q, k, 60L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_hnsw_self(h, k, 60L, FALSE, TRUE, FALSE)),
  # Every cell probed: a query with a missing value has no cell order.
  ivf = list(
    build = function(x, p) rs_ivf_build(x, "euclidean", 6L, NULL, FALSE, 1L, p, FALSE),
    query = function(h, q, k) rs_ivf_query(h, q, k, 1000L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_ivf_self(h, k, 1000L, FALSE, TRUE, FALSE)),
  vamana = list(
    build = function(x, p) rs_vamana_build(x, "euclidean", 16L, 60L, 1.0, 1.2, 1L, p),
    query = function(h, q, k) rs_vamana_query(h, q, k, 60L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_vamana_self(h, k, 60L, FALSE, TRUE, FALSE)),
  nndescent = list(
    build = function(x, p) rs_nndescent_build(x, "euclidean", 10L, 0.001, 0.5, NULL, NULL, NULL, 1L, p, FALSE),
    query = function(h, q, k) rs_nndescent_query(h, q, k, 60L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_nndescent_self(h, k, 60L, FALSE, TRUE, FALSE)),
  nsg = list(
    build = function(x, p) rs_nsg_build(x, "euclidean", 16L, 60L, 100L, 10L, 1L, p, FALSE),
    query = function(h, q, k) rs_nsg_query(h, q, k, 60L, FALSE, TRUE, FALSE),
    self = function(h, k) rs_nsg_self(h, k, 60L, FALSE, TRUE, FALSE)),
  rnndescent = list(
    build = function(x, p) rs_rnndescent_build(x, "euclidean", 10L, 16L, 2L, 2L, NULL, 1L, p, FALSE),
    query = function(h, q, k) rs_rnndescent_query(h, q, k, 60L, NULL, FALSE, TRUE, FALSE),
    self = function(h, k) rs_rnndescent_self(h, k, 60L, NULL, FALSE, TRUE, FALSE)),
  # Two one-bit projections per table: the probes reach every bucket.
  lsh = list(
    build = function(x, p) rs_lsh_build(x, "euclidean", 2L, 2L, 1L, 1L, p),
    query = function(h, q, k) rs_lsh_query(h, q, k, 10L, NULL, FALSE, TRUE, FALSE),
    self = function(h, k) rs_lsh_self(h, k, 10L, NULL, FALSE, TRUE, FALSE))
)

# Every row: numbers ascending, then NaN; NaN exactly where the query or the
# neighbour has a missing value; padding (NA id) at Inf.
expect_nan_rows <- function(res, row_na, x_na, info) {
  bad <- which(vapply(seq_len(nrow(res$idx)), function(i) {
    found <- !is.na(res$idx[i, ])
    d <- res$dist[i, found]
    nan <- is.nan(d)
    all(is.infinite(res$dist[i, !found])) && !anyNA(d[!nan]) &&
      identical(nan, row_na[i] | x_na[res$idx[i, found]]) && identical(nan, sort(nan)) && !is.unsorted(d[!nan])
  }, logical(1)) == FALSE)
  expect_identical(bad, integer(), info = info)
}

test_that("NaN distances sort last, never displace a number, and reach R as NaN", {
  f <- nan_fixture()
  on.exit(rs_set_threads(0))
  for (threads in c(1, 4)) {
    rs_set_threads(threads)
    for (kind in names(nan_kinds)) {
      for (precision in c("float", "double")) {
        info <- paste(kind, precision, threads)
        k <- nan_kinds[[kind]]
        h <- k$build(f$x, precision)
        res <- k$query(h, f$q, 10L)
        expect_nan_rows(res, f$q_na, f$x_na, info)
        # A finite query finds finite neighbours only: 296 rows are complete.
        expect_false(any(f$x_na[res$idx[!f$q_na, ]]), info = info)
        expect_nan_rows(k$self(h, 10L), f$x_na, f$x_na, paste(info, "self"))
      }
    }
  }
  # The exact kind also agrees with the oracle, on both search paths (few and
  # many queries).
  many <- f$q[rep(seq_len(40), 10), ]
  for (precision in c("float", "double")) {
    h <- rs_exhaustive_build(f$x, "euclidean", precision)
    for (q in list(f$q, many)) {
      res <- rs_exhaustive_query(h, q, 10L, FALSE, TRUE, FALSE)
      finite <- stats::complete.cases(q)
      want <- oracle_knn(f$x, q[finite, , drop = FALSE], 10, "euclidean")
      expect_identical(res$idx[finite, ], want$idx, info = precision)
    }
  }
})
