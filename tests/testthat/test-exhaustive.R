check_against_oracle <- function(x, q, k, metric, precision, self = FALSE) {
  h <- rs_exhaustive_build(x, metric, precision)
  got <- if (self) rs_exhaustive_self(h, k, FALSE, TRUE, FALSE) else rs_exhaustive_query(h, q, k, FALSE, TRUE, FALSE)
  want <- oracle_knn(x, if (self) x else q, k, metric)
  if (metric == "cosine") {
    expect_equal(got$dist, want$dist, tolerance = 1e-5, info = paste(metric, precision))
    # Ids agree wherever the oracle's distances are not near-ties.
    gap <- t(apply(want$dist, 1, function(r) c(diff(r), Inf) > 1e-4 & c(Inf, diff(r)) > 1e-4))
    expect_equal(got$idx[gap], want$idx[gap], info = paste(metric, precision))
  } else {
    expect_identical(got$idx, want$idx, info = paste(metric, precision))
    expect_equal(got$dist, want$dist, info = paste(metric, precision))
  }
}

test_that("results equal a brute-force oracle on both search paths", {
  on.exit(rs_set_threads(0))
  rs_set_threads(2)  # 32 or more queries take the matrix-product path
  x <- integer_data(300, 7, 1)
  set.seed(2)
  xc <- matrix(rnorm(300 * 7), 300, 7)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "manhattan")) {
      for (nq in c(10, 100)) check_against_oracle(x, integer_data(nq, 7, nq), 12, metric, precision)
    }
    for (nq in c(10, 100)) check_against_oracle(xc, matrix(rnorm(nq * 7), nq, 7), 12, "cosine", precision)
    check_against_oracle(x, NULL, 5, "euclidean", precision, self = TRUE)
  }
})

test_that("self-queries put each distinct row first at distance zero", {
  set.seed(3)
  x <- matrix(rnorm(200 * 5), 200, 5)
  for (precision in c("float", "double")) {
    res <- rs_exhaustive_self(rs_exhaustive_build(x, "euclidean", precision), 1, FALSE, TRUE, FALSE)
    expect_equal(res$idx[, 1], 1:200)
    expect_equal(res$dist[, 1], rep(0, 200))
  }
})

test_that("short answers are padded, k = 0 gives no columns, distances follow sqrt and return_dist", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- rs_exhaustive_build(x, "euclidean", "double")
  res <- rs_exhaustive_query(h, matrix(0, 1, 2), 5, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  res0 <- rs_exhaustive_query(h, matrix(0, 2, 2), 0, FALSE, TRUE, FALSE)
  expect_equal(dim(res0$idx), c(2L, 0L))
  expect_equal(dim(res0$dist), c(2L, 0L))
  expect_null(rs_exhaustive_self(h, 2, TRUE, FALSE, FALSE)$dist)
  empty <- rs_exhaustive_query(h, matrix(0, 0, 2), 3, FALSE, TRUE, FALSE)
  expect_equal(dim(empty$idx), c(0L, 3L))
  expect_equal(dim(empty$dist), c(0L, 3L))
  # No rows: every query is answered with padding only.
  none <- rs_exhaustive_query(rs_exhaustive_build(matrix(0, 0, 2), "cosine", "float"), matrix(1, 2, 2), 2, FALSE,
                              TRUE, FALSE)
  expect_true(all(is.na(none$idx)) && all(none$dist == Inf))
})

test_that("padded answers land in the right rows across fill blocks", {
  # More rows than one fill block, fewer stored rows than k: every row padded.
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  q <- cbind(rep(0:9, 150), 0)
  res <- rs_exhaustive_query(rs_exhaustive_build(x, "euclidean", "double"), q, 4, TRUE, TRUE, FALSE)
  want <- oracle_knn(x, q, 4, "euclidean")
  expect_identical(res$idx, want$idx)
  expect_equal(res$dist, sqrt(want$dist))
})

test_that("an index without columns answers with zero distances (one under cosine)", {
  on.exit(rs_set_threads(0))
  rs_set_threads(1)
  for (metric in c("euclidean", "cosine", "manhattan")) {
    h <- rs_exhaustive_build(matrix(0, 4, 0), metric, "float")
    for (nq in c(2, 40)) {
      res <- rs_exhaustive_query(h, matrix(0, nq, 0), 2, FALSE, TRUE, FALSE)
      expect_equal(res$idx, matrix(rep(1:2, each = nq), nq), info = metric)
      expect_equal(res$dist, matrix(if (metric == "cosine") 1 else 0, nq, 2), info = metric)
    }
  }
})

test_that("cosine treats zero rows as distance one and a huge k stays cheap", {
  x <- rbind(c(1, 0), c(0, 0), c(0, 2))
  h <- rs_exhaustive_build(x, "cosine", "double")
  res <- rs_exhaustive_query(h, matrix(c(0, 0), 1), 3, FALSE, TRUE, FALSE)
  expect_equal(res$idx, matrix(1:3, 1))
  expect_equal(res$dist, matrix(1, 1, 3))
  big <- rs_exhaustive_query(h, matrix(c(1, 0), 1), 1e6, FALSE, FALSE, FALSE)
  expect_equal(dim(big$idx), c(1L, 1000000L))
  expect_equal(big$idx[1, 1:4], c(1L, 2L, 3L, NA))
})

test_that("NaN data never crashes; a missing value gives a NaN distance, ranked last", {
  x <- rbind(c(1, NA), c(0, 0), c(1, 1))
  for (precision in c("float", "double")) {
    h <- rs_exhaustive_build(x, "euclidean", precision)
    res <- rs_exhaustive_query(h, matrix(c(1, 1), 1), 3, FALSE, TRUE, FALSE)
    expect_identical(res$idx[1, ], c(3L, 2L, 1L))
    expect_identical(is.nan(res$dist[1, ]), c(FALSE, FALSE, TRUE))
    expect_true(all(res$dist[1, 1:2] >= 0))
  }
})

test_that("arguments and handles are checked before any work", {
  h <- rs_exhaustive_build(matrix(as.numeric(1:10), 5, 2), "euclidean", "double")
  expect_identical(rs_ann_info(h), list(algo = "exhaustive", precision = "double", n = 5L, dim = 2L))
  expect_identical(rs_ann_info(rs_exhaustive_build(matrix(1, 3, 4), "l2", "Double"))$precision, "float")
  cases <- list(
    list(quote(rs_exhaustive_query(h, matrix(1, 2, 3), 1, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_exhaustive_query(1, "x", 1, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Doubles"),
    list(quote(rs_exhaustive_query(h, data.frame(a = 1), 1, FALSE, TRUE, FALSE)), "Expected Matrix, got List"),
    list(quote(rs_exhaustive_query(h, c(1, 2), 1, FALSE, TRUE, FALSE)), "Expected Matrix, got Doubles"),
    list(quote(rs_exhaustive_query(h, matrix(1L, 1, 2), 1, FALSE, TRUE, FALSE)), "Type mismatch"),
    list(quote(rs_exhaustive_build(matrix("a", 1, 2), "euclidean", "float")), "Type mismatch"),
    list(quote(rs_exhaustive_query(h, matrix(1, 1, 2), -1, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_exhaustive_self(h, 5.5, FALSE, TRUE, FALSE)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 5.5"),
    list(quote(rs_exhaustive_self(h, NA, FALSE, TRUE, FALSE)), "Must not be NA."),
    list(quote(rs_exhaustive_self(h, 1, NULL, TRUE, FALSE)), "Expected Logicals got Null"),
    list(quote(rs_exhaustive_build(matrix(1, 1, 1), c("a", "b"), "float")), "Expected Scalar, got Strings"),
    list(quote(rs_exhaustive_self(getNativeSymbolInfo("wrap__rs_ann_info", "brevanta")$address, 1, FALSE, TRUE,
                                  FALSE)), "Incorrect external pointer type brevanta::handle::AnnIndex"),
    list(quote(rs_exhaustive_self(unserialize(serialize(h, NULL)), 1, FALSE, TRUE, FALSE)),
         "expected non-null pointer in externalptr, instead ExternalPtr")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # Only the first failing argument is reported.
  expect_error(rs_exhaustive_query(1, "x", -1, 1, 1, 1), "Expected ExternalPtr got Doubles", fixed = TRUE)
  expect_equal(rs_exhaustive_self(h, 1, FALSE, TRUE, FALSE)$idx[, 1], 1:5)
})

test_that("collected handles release their index", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc to read the resident size from")
  out <- run_in_subprocess(function() {
    resident_mb <- function() {
      line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    x <- matrix(runif(2e6), 1e5, 20)  # 16 MB, copied into each index
    h <- brevanta::rs_exhaustive_build(x, "euclidean", "double")
    rm(h)
    invisible(gc())
    before <- resident_mb()
    for (i in 1:30) {
      h <- brevanta::rs_exhaustive_build(x, "euclidean", "double")
      rm(h)
      invisible(gc())
    }
    resident_mb() - before
  })
  # Thirty indexes left alive would hold 480 MB.
  expect_lt(out$value, 100)
})

test_that("absurd sizes end as R errors, not crashes", {
  h <- rs_exhaustive_build(matrix(runif(20), 10, 2), "euclidean", "float")
  expect_error(rs_exhaustive_query(h, matrix(0, 5000, 2), .Machine$integer.max, FALSE, TRUE, FALSE),
               "cannot allocate")
  expect_error(rs_data_clustered(2147483647L, 2147483647L, 3L, 1L),
               "Not enough memory to complete rs_data_clustered.", fixed = TRUE)
  expect_equal(rs_ann_info(h)$n, 10L)
})

test_that("single precision stays exact far from the origin, on both paths and at any thread count", {
  on.exit(rs_set_threads(0))
  # Values on a 1/1024 grid: exact in single precision up to an offset of 1e4,
  # so the double oracle sees the very rows the index holds.
  grid <- function(v) round(v * 1024) / 1024
  set.seed(11)
  base <- grid(matrix(rnorm(2000 * 16), 2000, 16))
  q_base <- grid(base[sample(2000, 200), ] + matrix(rnorm(200 * 16, sd = 0.3), 200, 16))
  want <- oracle_knn(base, q_base, 10, "euclidean")
  # Ids are compared away from near-ties of the true distances.
  clear <- t(apply(want$dist, 1, function(r) c(diff(r), Inf) > 1e-4 & c(Inf, diff(r)) > 1e-4))
  for (offset in c(1e3, 1e4)) {
    h <- rs_exhaustive_build(base + offset, "euclidean", "float")
    q <- q_base + offset
    for (threads in c(1, 8)) {
      rs_set_threads(threads)
      info <- paste("offset", offset, "threads", threads)
      batched <- rs_exhaustive_query(h, q, 10L, FALSE, TRUE, FALSE)          # matrix products
      scanned <- lapply(split(seq_len(200), rep(1:20, each = 10)), function(rows)
        rs_exhaustive_query(h, q[rows, ], 10L, FALSE, TRUE, FALSE))          # one scan per query
      for (got in list(batched, list(idx = do.call(rbind, lapply(scanned, `[[`, "idx")),
                                     dist = do.call(rbind, lapply(scanned, `[[`, "dist"))))) {
        expect_equal(got$dist, want$dist, tolerance = 1e-6, info = info)
        expect_identical(got$idx[clear], want$idx[clear], info = info)
      }
      expect_identical(batched$idx, rs_exhaustive_query(h, q, 10L, FALSE, TRUE, FALSE)$idx)
    }
  }
})
