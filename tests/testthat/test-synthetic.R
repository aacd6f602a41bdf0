# The data generators, query subsampling and the recall measure at the R boundary.

generators <- list(
  clustered = function(n, dim, k, seed) rs_data_clustered(n, dim, k, seed),
  correlated = function(n, dim, k, seed) rs_data_correlated(n, dim, k, 0.5, seed),
  low_rank = function(n, dim, k, seed) rs_data_low_rank(n, dim, min(dim, 3L), k, seed),
  cell_embeddings = function(n, dim, k, seed) rs_data_cell_embeddings(n, dim, k, seed)
)

# TRUE when every value survives a round trip through single precision.
is_single <- function(x) {
  x <- as.vector(x)
  identical(readBin(writeBin(x, raw(), size = 4), "double", n = length(x), size = 4), x)
}

test_that("every generator returns list(data, labels) of the asked shape", {
  shapes <- list(c(50, 6, 4), c(0, 5, 1), c(7, 0, 1), c(12, 3, 1))
  for (name in names(generators)) {
    for (s in shapes) {
      info <- paste(name, paste(s, collapse = "x"))
      res <- generators[[name]](s[1], s[2], s[3], 7L)
      expect_identical(names(res), c("data", "labels"), info = info)
      expect_identical(names(attributes(res)), "names", info = info)
      expect_true(is.double(res$data) && is.matrix(res$data), info = info)
      expect_identical(dim(res$data), as.integer(s[1:2]), info = info)
      expect_null(dimnames(res$data), info = info)
      expect_true(is.integer(res$labels), info = info)
      expect_null(attributes(res$labels), info = info)
      expect_length(res$labels, s[1])
      expect_true(all(res$labels >= 1L & res$labels <= s[3]), info = info)
      if (s[3] == 1) expect_true(all(res$labels == 1L), info = info)
      expect_true(is_single(res$data), info = info)
    }
  }
})

test_that("the same arguments give identical data whatever the thread setting", {
  on.exit(rs_set_threads(0))
  for (name in names(generators)) {
    rs_set_threads(0)
    a <- generators[[name]](200L, 8L, 3L, 42L)
    rs_set_threads(1)
    b <- generators[[name]](200L, 8L, 3L, 42L)
    rs_set_threads(3)
    c <- generators[[name]](200L, 8L, 3L, 42L)
    expect_identical(a, b, info = name)
    expect_identical(a, c, info = name)
    expect_false(identical(a$data, generators[[name]](200L, 8L, 3L, 43L)$data), info = name)
  }
  expect_identical(rs_data_clustered(5, 2, 1, -1L), rs_data_clustered(5L, 2L, 1L, -1))
})

test_that("arguments are converted in order and refused with their texts", {
  cases <- list(
    list(quote(rs_data_clustered(-1L, 2L, 1L, 1L)), "n must not be negative"),
    list(quote(rs_data_clustered(5L, -2L, -1L, 1L)), "dim must not be negative"),
    list(quote(rs_data_clustered(5L, 2L, -1L, 1L)), "n_clusters must not be negative"),
    list(quote(rs_data_correlated(5L, 2L, 1L, NA_real_, 1L)), "Must not be NA."),
    list(quote(rs_data_correlated(5L, 2L, 1L, "a", 1L)), "Expected Numeric, got Strings"),
    list(quote(rs_data_low_rank(5L, 2L, -1L, 1L, 1L)), "intrinsic_dim must not be negative"),
    list(quote(rs_data_low_rank(5L, 2L, 3L, 1L, 1L)), "Intrinsic dim must be <= embedding dim"),
    list(quote(rs_data_cell_embeddings(5L, 2L, 0L, 1L)), "cannot sample empty range"),
    list(quote(rs_data_clustered(5.5, 2L, 1L, 1L)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 5.5"),
    list(quote(rs_data_clustered(5L, 3e9, 1L, 1L)),
         "Failed to convert a float to a whole number: overflow. Actual value received: 3000000000.0"),
    list(quote(rs_data_clustered(5L, 2L, 1L, NA)), "Must not be NA."),
    list(quote(rs_data_clustered(5L, c(1, 2), 1L, 1L)), "Expected Scalar, got Doubles"),
    list(quote(rs_data_correlated(10L, 1L, 4L, 0.5, 1L)),
         "could not place 4 well-separated cluster centres in 1 dimensions")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  expect_identical(dim(rs_data_cell_embeddings(0L, 3L, 0L, 1L)$data), c(0L, 3L))
})

test_that("cor_strength is clamped, read from integers, and NaN spreads", {
  base <- rs_data_correlated(60L, 5L, 2L, 1L, 3L)
  expect_identical(base, rs_data_correlated(60L, 5L, 2L, 1.0, 3L))
  expect_identical(base, rs_data_correlated(60L, 5L, 2L, 7.5, 3L))
  nan <- rs_data_correlated(60L, 5L, 2L, NaN, 3L)
  expect_true(all(is.nan(nan$data)))
  expect_identical(nan$labels, base$labels)
})

test_that("subsampling draws distinct rows with small noise, as prefixes of one order", {
  x <- matrix(as.double(rep(seq(0, 290, by = 10), 3) + rep(0:2, each = 30)), 30, 3)
  all_rows <- rs_subsample_queries(x, -1L, 5L)
  expect_identical(dim(all_rows), c(30L, 3L))
  expect_true(is_single(all_rows))
  picked <- round(all_rows[, 1] / 10)
  expect_setequal(picked, 0:29)
  expect_lt(max(abs(all_rows - x[picked + 1, ])), 0.35)
  for (n in c(0L, 1L, 10L, 30L, 100L)) {
    part <- rs_subsample_queries(x, n, 5L)
    expect_identical(part, all_rows[seq_len(min(n, 30L)), , drop = FALSE], info = n)
  }
  expect_identical(dim(rs_subsample_queries(x[0, , drop = FALSE], 4L, 1L)), c(0L, 3L))
  expect_identical(dim(rs_subsample_queries(x[, 0, drop = FALSE], 4L, 1L)), c(4L, 0L))
  y <- matrix(c(NA, Inf, 1, 2), 1)
  z <- rs_subsample_queries(y, 1L, 0L)
  expect_true(is.nan(z[1, 1]))
  expect_identical(z[1, 2], Inf)
  expect_error(rs_subsample_queries(matrix(1L, 2, 2), 1L, 1L), "Type mismatch", fixed = TRUE)
  expect_error(rs_subsample_queries(1:4, 1L, 1L), "Expected Matrix, got Integers", fixed = TRUE)
  expect_error(rs_subsample_queries(x, NA, 1L), "Must not be NA.", fixed = TRUE)
})

test_that("recall counts approximate ids found in the true row", {
  NA_ <- NA_integer_
  cases <- list(
    list(matrix(1:6, 2), matrix(1:6, 2), 1),
    list(matrix(1:6, 2), matrix(c(5L, 6L, 1L, 4L, 3L, 2L), 2), 1),
    list(matrix(1:4, 2), matrix(NA_, 2, 2), 0),
    list(matrix(NA_, 2, 2), matrix(1:4, 2), 0),
    list(matrix(c(5L, 6L, 7L), 1), matrix(c(5L, 5L, 5L), 1), 1),
    list(matrix(1:4, 1), matrix(c(1L, 2L, 3L, NA_), 1), 0.75),
    list(matrix(1:2, 2), matrix(2:1, 2), 0)
  )
  for (cs in cases) expect_identical(rs_knn_recall(cs[[1]], cs[[2]]), cs[[3]])
  expect_identical(rs_knn_recall(matrix(1L, 0, 5), matrix(1L, 0, 5)), NaN)
  expect_identical(rs_knn_recall(matrix(1L, 4, 0), matrix(1L, 4, 0)), NaN)
  for (shape in list(c(10, 4), c(5, 10)))
    expect_error(rs_knn_recall(matrix(1L, 10, 5), matrix(1L, shape[1], shape[2])),
                 "truth and approx must have the same shape", fixed = TRUE)
  expect_error(rs_knn_recall(matrix(1, 2, 2), matrix(1L, 2, 2)), "Type mismatch", fixed = TRUE)
  expect_error(rs_knn_recall(matrix(1L, 2, 2), "a"), "Expected Matrix, got Strings", fixed = TRUE)
})

test_that("recall agrees with a plain R count under every thread setting", {
  on.exit(rs_set_threads(0))
  set.seed(9)
  for (k in c(10L, 100L)) {
    truth <- matrix(sample.int(3L * k, 2000L * k, TRUE), 2000L)
    approx <- matrix(sample.int(3L * k, 2000L * k, TRUE), 2000L)
    approx[sample.int(length(approx), 500L)] <- NA
    want <- sum(vapply(seq_len(nrow(truth)), function(i) {
      a <- approx[i, ]
      sum(!is.na(a) & a %in% truth[i, ])
    }, numeric(1))) / length(truth)
    for (threads in c(0, 1, 3)) {
      rs_set_threads(threads)
      expect_identical(rs_knn_recall(truth, approx), want, info = paste(k, threads))
    }
  }
})

test_that("the clustered generator gives the same data as ever, with clusters to spare or not", {
  # n, dim, n_clusters, seed: ordinary shapes, more clusters than rows, rows
  # too few for bridges, no features, one cluster.
  digest <- function(res) {
    f <- tempfile()
    on.exit(unlink(f))
    writeBin(c(as.vector(res$data), as.double(res$labels)), f)
    unname(tools::md5sum(f))
  }
  cases <- list(
    list(c(200, 8, 3, 42), "be0a8dda59041d4ebd2196d463ada78f"),
    list(c(100, 3, 7, 1), "00d7e4692e6f90d2a8e66f7c3fc0c6cc"),
    list(c(30, 4, 100, 5), "b1891686bba0392b3239de899682e583"),
    list(c(6, 2, 40, 4), "9f8d5414ca354ccc60e4ac0150bb8188"),
    list(c(50, 0, 5, 2), "a7e9d7acf7384ab284ad155c8c576048"),
    list(c(10, 2, 1, 3), "0528f126c3e988b6c2b838dd8b40d2be"),
    list(c(4, 3, 1000, 9), "fa71ac847fe69c4f1aabfd8eea1e80d8"),
    list(c(3, 5, 2, 11), "72bad58e856b8cbf5e1d41decc1796a5"),
    list(c(1, 3, 7, 2), "7e15296374bc69cb266af11af0135b2d"),
    list(c(4, 0, 9, 6), "f6dbb3e0feab652ffffca09e77f68f65")
  )
  for (cs in cases) {
    a <- cs[[1]]
    expect_identical(digest(rs_data_clustered(a[1], a[2], a[3], a[4])), cs[[2]],
                     info = paste(a, collapse = ", "))
  }
})
