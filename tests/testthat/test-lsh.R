lsh_data <- function(n, dim, seed) {
  set.seed(seed)
  centres <- matrix(rnorm(6 * dim, sd = 3), 6, dim)
  centres[sample(6, n, replace = TRUE), ] + matrix(rnorm(n * dim), n, dim)
}

test_that("with no candidates allowed, a small index answers exactly, in caller order", {
  x <- lsh_data(700, 5, 1)
  q <- lsh_data(40, 5, 2)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine")) {
      info <- paste(metric, precision)
      h <- rs_lsh_build(x, metric, 3L, 6L, NULL, 5L, precision)
      ex <- rs_exhaustive_build(x, metric, precision)
      got <- rs_lsh_query(h, q, 8L, NULL, 0L, metric == "euclidean", TRUE, FALSE)
      want <- rs_exhaustive_query(ex, q, 8L, metric == "euclidean", TRUE, FALSE)
      expect_identical(got$idx, want$idx, info = info)
      expect_equal(got$dist, want$dist, tolerance = 1e-6, info = info)
      self <- rs_lsh_self(h, 6L, 2L, 0L, FALSE, TRUE, FALSE)
      want_self <- rs_exhaustive_self(ex, 6L, FALSE, TRUE, FALSE)
      expect_identical(self$idx, want_self$idx, info = info)
      expect_equal(self$dist, want_self$dist, tolerance = 1e-6, info = info)
    }
  }
})

test_that("probes find the near rows; every row finds itself first", {
  x <- lsh_data(3000, 8, 3)
  q <- lsh_data(100, 8, 4)
  truth <- rs_exhaustive_query(rs_exhaustive_build(x, "euclidean", "double"), q, 10L, FALSE, FALSE, FALSE)$idx
  hits <- function(got) mean(vapply(seq_len(nrow(q)), function(i) sum(got[i, ] %in% truth[i, ]), 0)) / 10
  h <- rs_lsh_build(x, "euclidean", 8L, 8L, NULL, 9L, "double")
  home <- rs_lsh_query(h, q, 10L, 0L, NULL, FALSE, FALSE, FALSE)$idx
  default <- rs_lsh_query(h, q, 10L, NULL, NULL, FALSE, FALSE, FALSE)$idx
  # NULL probes one bucket per projection (4 with 2 bits of 8).
  expect_identical(default, rs_lsh_query(h, q, 10L, 4L, NULL, FALSE, FALSE, FALSE)$idx)
  wide <- rs_lsh_query(h, q, 10L, 100L, NULL, FALSE, FALSE, FALSE)$idx
  expect_lte(hits(home), hits(default))
  expect_lte(hits(default), hits(wide))
  expect_gte(hits(wide), 0.9)
  # The cap bounds the rows scored, so at most that many come back.
  capped <- rs_lsh_query(h, q, 10L, NULL, 3L, FALSE, FALSE, FALSE)$idx
  expect_true(all(rowSums(!is.na(capped)) <= 3))
  self <- rs_lsh_self(h, 3L, NULL, NULL, FALSE, TRUE, FALSE)
  expect_identical(self$idx[, 1], seq_len(3000))
  expect_equal(self$dist[, 1], rep(0, 3000))
  # Equal seeds, equal indexes; a negative seed is a seed like any other.
  a <- rs_lsh_build(x, "cosine", 4L, 6L, 3L, -1L, "float")
  b <- rs_lsh_build(x, "cosine", 4L, 6L, 3L, -1L, "float")
  expect_identical(rs_lsh_query(a, q, 5L, NULL, NULL, FALSE, TRUE, FALSE),
                   rs_lsh_query(b, q, 5L, NULL, NULL, FALSE, TRUE, FALSE))
})

test_that("short answers are padded; precision follows the exact text", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- rs_lsh_build(x, "euclidean", 2L, 2L, NULL, 1L, "double")
  expect_identical(rs_ann_info(h), list(algo = "lsh", precision = "double", n = 3L, dim = 2L))
  res <- rs_lsh_query(h, matrix(0, 1, 2), 5L, NULL, 0L, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  expect_null(rs_lsh_self(h, 1L, NULL, NULL, FALSE, FALSE, FALSE)$dist)
  expect_equal(dim(rs_lsh_query(h, matrix(0, 0, 2), 2L, NULL, NULL, FALSE, TRUE, FALSE)$idx), c(0L, 2L))
  for (p in c("Double", "", "float", "DOUBLE"))
    expect_identical(rs_ann_info(rs_lsh_build(x, "euclidean", 1L, 2L, NULL, 1L, p))$precision, "float")
})

test_that("arguments are refused in order, before any work", {
  x <- lsh_data(20, 3, 5)
  h <- rs_lsh_build(x, "euclidean", 2L, 4L, NULL, 1L, "float")
  ex <- rs_exhaustive_build(x, "euclidean", "float")
  range <- function(b) sprintf("bits_per_hash (%s) must be between 1 and 20; the LSH bucket table is directly addressed.", b)
  unsupported <- "Distance metric 'manhattan' is not supported for this method."
  cases <- list(
    list(quote(rs_lsh_build("x", "euclidean", 2L, 4L, NULL, 1L, "float")), "Expected Matrix, got Strings"),
    list(quote(rs_lsh_build(x, 1, 2L, 4L, NULL, 1L, "float")), "Expected Strings got Doubles"),
    list(quote(rs_lsh_build(x, "euclidean", -1L, 4L, NULL, 1L, "float")), "num_tables must not be negative"),
    list(quote(rs_lsh_build(x, "euclidean", 2L, -1L, NULL, 1L, "float")), "bits_per_hash must not be negative"),
    list(quote(rs_lsh_build(x, "euclidean", 2L, 4L, -2L, 1L, "float")), "slot_bits must not be negative"),
    list(quote(rs_lsh_build(x, "euclidean", 2L, 4L, NULL, 1.5, "float")),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 1.5"),
    list(quote(rs_lsh_build(x, "l1", 2L, 0L, NULL, 1L, "float")), unsupported),
    list(quote(rs_lsh_build(x, "Manhattan", 2L, 4L, NULL, 1L, "float")), unsupported),
    list(quote(rs_lsh_build(matrix(0, 0, 3), "euclidean", 2L, 0L, NULL, 1L, "float")), range(0)),
    list(quote(rs_lsh_build(x, "euclidean", 2L, 21L, NULL, 1L, "float")), range(21)),
    list(quote(rs_lsh_build(x, "euclidean", 0L, 4L, NULL, 1L, "float")), "chunk_size must not be zero"),
    list(quote(rs_lsh_build(matrix(0, 0, 3), "cosine", 2L, 4L, NULL, 1L, "float")), "chunk_size must not be zero"),
    list(quote(rs_lsh_build(matrix(0, 4, 0), "cosine", 2L, 4L, NULL, 1L, "double")), "chunk_size must not be zero"),
    list(quote(rs_lsh_query(h, x, -1L, NULL, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_lsh_query(h, x, 1L, -1L, NULL, FALSE, TRUE, FALSE)), "n_probe must not be negative"),
    list(quote(rs_lsh_query(h, x, 1L, NULL, -1L, FALSE, TRUE, FALSE)), "max_candidates must not be negative"),
    list(quote(rs_lsh_query(h, x, 1L, NULL, NULL, NA, TRUE, FALSE)), "Must not be NA."),
    list(quote(rs_lsh_query(h, matrix(1, 2, 4), 1L, NULL, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (4) are not equal to the index dimensions (3)."),
    list(quote(rs_lsh_query(ex, x, 1L, NULL, NULL, FALSE, TRUE, FALSE)), "expected a 'lsh' index, got 'exhaustive'"),
    list(quote(rs_lsh_query(ex, matrix(1L, 2, 3), 1L, NULL, NULL, FALSE, TRUE, FALSE)), "Type mismatch"),
    list(quote(rs_lsh_self(h, -1L, NULL, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_lsh_self(h, 1L, -3L, NULL, FALSE, TRUE, FALSE)), "n_probe must not be negative"),
    list(quote(rs_lsh_self(h, 1L, NULL, -3L, FALSE, TRUE, FALSE)), "max_candidates must not be negative"),
    list(quote(rs_lsh_self(ex, 1L, NULL, NULL, FALSE, TRUE, FALSE)), "expected a 'lsh' index, got 'exhaustive'"),
    list(quote(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)), "expected a 'exhaustive' index, got 'lsh'"),
    list(quote(rs_lsh_self(1, 1L, NULL, NULL, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Doubles")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # Accepted edges of the ranges.
  expect_identical(rs_ann_info(rs_lsh_build(x, "euclidean", 1L, 1L, NULL, 1L, "float"))$n, 20L)
  expect_identical(rs_ann_info(rs_lsh_build(x, "cosine", 1L, 20L, 3L, 1L, "float"))$n, 20L)
})

test_that("the miss warning: queries always, self-queries only when verbose", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(1)
    x <- matrix(rnorm(200 * 3), 200, 3)
    h <- rs_lsh_build(x, "euclidean", 2L, 4L, NULL, 1L, "float")
    cat("query\n")
    invisible(rs_lsh_query(h, x[1:10, ], 3L, NULL, 0L, FALSE, TRUE, FALSE))
    cat("no rows\n")
    invisible(rs_lsh_query(h, x[0, , drop = FALSE], 3L, NULL, 0L, FALSE, TRUE, FALSE))
    cat("found\n")
    invisible(rs_lsh_query(h, x[1:10, ], 3L, NULL, NULL, FALSE, TRUE, FALSE))
    cat("self\n")
    invisible(rs_lsh_self(h, 3L, NULL, 0L, FALSE, TRUE, FALSE))
    cat("self verbose\n")
    invisible(rs_lsh_self(h, 3L, NULL, 0L, FALSE, TRUE, TRUE))
    cat("failed\n")
    try(rs_lsh_query(h, matrix(1, 3, 2), 3L, NULL, 0L, FALSE, TRUE, FALSE), silent = TRUE)
  })
  warning <- c("More than 1% of samples were not represented in the buckets.", "Please verify underlying data")
  expect_identical(out$stdout, c("query", warning, "no rows", "found", "self", "self verbose", warning, "failed"))
})

test_that("progress lines: one leading space for queries, two for self-queries", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(2)
    x <- matrix(runif(100000 * 2), 100000, 2)
    h <- rs_lsh_build(x, "euclidean", 1L, 12L, NULL, 1L, "float")
    invisible(rs_lsh_query(h, x, 1L, 0L, NULL, FALSE, FALSE, TRUE))
    invisible(rs_lsh_self(h, 1L, 0L, NULL, FALSE, FALSE, TRUE))
    h2 <- rs_lsh_build(x[1:10, ], "nonsense", 1L, 4L, NULL, 1L, "float")
    rs_ann_info(h2)$n
  })
  expect_identical(out$stdout, c(" Processed 100_000 / 100_000 samples.", "  Processed 100_000 / 100_000 samples.",
                                 "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance"))
  expect_identical(out$value, 10L)
})
