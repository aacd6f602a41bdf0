nsg_build <- function(x, metric = "euclidean", r = 16L, l_build = 40L, c = 100L, knn_k = 10L, seed = 1L,
                      precision = "float", verbose = FALSE) {
  rs_nsg_build(x, metric, r, l_build, c, knn_k, seed, precision, verbose)
}

test_that("ten rows are answered exactly, ties to the smaller id", {
  # Small integers: exact distances in both precisions, and many ties.
  x <- integer_data(10, 3, 5)
  q <- integer_data(6, 3, 6)
  for (precision in c("float", "double")) {
    for (metric in c("euclidean", "cosine", "manhattan")) {
      info <- paste(metric, precision)
      h <- nsg_build(x, metric, r = 4L, l_build = 8L, c = 10L, knn_k = 5L, precision = precision)
      # Every row is an entry of a query of a ten-row index.
      want <- oracle_knn(x, q, 4, metric)
      got <- rs_nsg_query(h, q, 4L, NULL, FALSE, TRUE, FALSE)
      if (metric == "cosine") {
        expect_equal(got$dist, want$dist, tolerance = 1e-6, info = info)
      } else {
        expect_identical(got$idx, want$idx, info = info)
        expect_equal(got$dist, want$dist, info = info)
      }
      all <- rs_nsg_query(h, q, 12L, NULL, TRUE, TRUE, FALSE)
      expect_true(all(is.na(all$idx[, 11:12])) && all(all$dist[, 11:12] == Inf), info = info)
      expect_false(anyNA(all$idx[, 1:10]), info = info)
    }
  }
})

test_that("queries reach recall 0.95 on 5,000 rows of 32 values; self-queries find each row", {
  local_threads(2)
  data <- clustered_rows(5000, 200, 32, 20, 4, 8)
  x <- data$x
  q <- data$q
  h <- nsg_build(x, "euclidean", r = 24L, l_build = 60L, c = 200L, knn_k = 20L, seed = 3L)
  got <- rs_nsg_query(h, q, 10L, NULL, TRUE, TRUE, FALSE)
  expect_gte(recall_of(got$idx, oracle_knn(x, q, 10, "euclidean")$idx), 0.95)
  expect_equal(got$dist, true_dists(x, q, got$idx, "euclidean", sqrt = TRUE), tolerance = 1e-5)
  expect_true(all(t(apply(got$dist, 1, diff)) >= 0))
  self <- rs_nsg_self(h, 1L, NULL, FALSE, TRUE, FALSE)
  expect_identical(self$idx[, 1], 1:5000)
  expect_equal(self$dist[, 1], rep(0, 5000))

  # The other metrics and precision, on fewer rows.
  small <- clustered_rows(1500, 60, 12, 8, 4, 9)
  for (metric in c("cosine", "manhattan")) {
    g <- nsg_build(small$x, metric, r = 16L, l_build = 40L, c = 100L, knn_k = 15L, precision = "double")
    res <- rs_nsg_query(g, small$q, 10L, 60L, FALSE, TRUE, FALSE)
    expect_gte(recall_of(res$idx, oracle_knn(small$x, small$q, 10, metric)$idx), 0.95, label = metric)
    expect_equal(res$dist, true_dists(small$x, small$q, res$idx, metric), tolerance = 1e-8, info = metric)
    s <- rs_nsg_self(g, 5L, NULL, FALSE, TRUE, FALSE)
    expect_gte(recall_of(s$idx, oracle_knn(small$x, small$x, 5, metric)$idx), 0.95, label = metric)
  }
})

test_that("short answers, zero rows and the distance options", {
  x <- rbind(c(0, 0), c(3, 4), c(6, 8))
  h <- nsg_build(x, r = 2L, l_build = 4L, c = 4L, knn_k = 2L, precision = "double")
  res <- rs_nsg_query(h, matrix(0, 1, 2), 5L, NULL, TRUE, TRUE, FALSE)
  expect_identical(res$idx, matrix(c(1L, 2L, 3L, NA, NA), 1))
  expect_equal(res$dist, matrix(c(0, 5, 10, Inf, Inf), 1))
  self <- rs_nsg_self(h, 4L, NULL, FALSE, FALSE, FALSE)
  expect_null(self$dist)
  expect_identical(self$idx[, 1], 1:3)
  expect_identical(self$idx[, 4], rep(NA_integer_, 3))
  expect_equal(dim(rs_nsg_self(h, 0L, 0L, FALSE, TRUE, FALSE)$idx), c(3L, 0L))
  # Zero query rows answer with nothing, whatever the width.
  for (width in c(0, 2, 5)) {
    none <- rs_nsg_query(h, matrix(0, 0, width), 3L, NULL, FALSE, TRUE, FALSE)
    expect_equal(dim(none$idx), c(0L, 3L))
  }
  # A single row: its own answer only.
  one <- nsg_build(matrix(c(1, 2), 1), r = 3L, l_build = 4L, c = 4L, knn_k = 2L)
  expect_identical(rs_nsg_self(one, 2L, NULL, FALSE, TRUE, FALSE)$idx, matrix(c(1L, NA), 1))
})

test_that("arguments, kinds and dimensions are checked before any work", {
  x <- matrix(as.numeric(1:40), 20, 2)
  h <- nsg_build(x, seed = -1L, precision = "double", knn_k = 5L)
  ex <- rs_exhaustive_build(x, "euclidean", "double")
  expect_identical(rs_ann_info(h), list(algo = "nsg", precision = "double", n = 20L, dim = 2L))
  expect_identical(rs_ann_info(nsg_build(x, "l1", precision = "Double", knn_k = 5L))$precision, "float")
  cases <- list(
    list(quote(nsg_build(x, r = -1L)), "r must not be negative"),
    list(quote(nsg_build(x, l_build = -1L)), "l_build must not be negative"),
    list(quote(nsg_build(x, c = -1L)), "c must not be negative"),
    list(quote(nsg_build(x, knn_k = -1L)), "knn_k must not be negative"),
    list(quote(nsg_build(x, l_build = 0L)), "l_build must be at least 1 for an NSG index."),
    list(quote(nsg_build(matrix(0, 0, 2))), "An NSG index needs at least one row."),
    list(quote(nsg_build(x, r = 1.5)),
         "Failed to convert a float to a whole number: not a whole number. Actual value received: 1.5"),
    list(quote(nsg_build(x, verbose = NA)), "Must not be NA."),
    list(quote(rs_nsg_query(h, matrix(1, 1, 2), -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_nsg_query(h, matrix(1, 1, 2), 1L, -1L, FALSE, TRUE, FALSE)), "ef_search must not be negative"),
    list(quote(rs_nsg_self(h, -1L, NULL, FALSE, TRUE, FALSE)), "k must not be negative"),
    list(quote(rs_nsg_self(h, 1L, -5L, FALSE, TRUE, FALSE)), "ef_search must not be negative"),
    list(quote(rs_nsg_query(h, matrix(1, 2, 3), 1L, NULL, FALSE, TRUE, FALSE)),
         "The query dimensions (3) are not equal to the index dimensions (2)."),
    list(quote(rs_nsg_query(ex, matrix(1, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)),
         "expected a 'nsg' index, got 'exhaustive'"),
    # Arguments are converted, in order, before the kind is checked.
    list(quote(rs_nsg_query(ex, matrix(1L, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)), "Type mismatch"),
    list(quote(rs_nsg_self(ex, 1L, NULL, FALSE, TRUE, FALSE)), "expected a 'nsg' index, got 'exhaustive'"),
    list(quote(rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)), "expected a 'exhaustive' index, got 'nsg'"),
    list(quote(rs_nsg_self(1, 1L, NULL, FALSE, TRUE, FALSE)), "Expected ExternalPtr got Doubles")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # A huge r reserves no more than the rows need.
  big <- nsg_build(x, r = 100000L, knn_k = 5L)
  expect_identical(rs_nsg_self(big, 1L, NULL, FALSE, TRUE, FALSE)$idx[, 1], 1:20)
  # The query data follow the index's precision.
  f <- nsg_build(x, knn_k = 5L)
  expect_equal(rs_nsg_query(f, matrix(1 / 3, 1, 2), 1L, NULL, FALSE, TRUE, FALSE)$dist,
               matrix(as.numeric(sum((c(1, 21) - as.numeric(1 / 3))^2)), 1), tolerance = 1e-6)
})

test_that("the build prints its stages and timings in order when verbose, and only the warning otherwise", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    set.seed(2)
    x <- matrix(runif(300 * 4), 300, 4)
    invisible(rs_nsg_build(x, "euclidean", 8L, 20L, 50L, 6L, 1L, "float", TRUE))
    cat("--\n")
    h <- rs_nsg_build(x[1:50, ], "chebyshev", 8L, 20L, 50L, 6L, 1L, "float", FALSE)
    rs_ann_info(h)$n
  })
  cut <- which(out$stdout == "--")
  verbose <- out$stdout[seq_len(cut - 1)]
  expect_identical(verbose[1], "Building internal NN-Descent graph (k=6)...")
  nsg <- grep("^(NSG timing|Navigating node|  MRNG pruned|DFS: patched)", verbose, value = TRUE)
  nsg <- sub(" = [0-9]+\\.[0-9] ms$", " = <t> ms", nsg)
  nsg <- sub("^Navigating node: [0-9]+ ", "Navigating node: <id> ", nsg)
  nsg <- nsg[!startsWith(nsg, "DFS: patched")]
  expect_identical(nsg, c("NSG timing: NN-Descent build = <t> ms",
                          "Navigating node: <id> (20 candidates from centroid search)",
                          "NSG timing: step 1 (nav node) = <t> ms",
                          "NSG timing: step 2a (MRNG prune) = <t> ms",
                          "NSG timing: step 2b (InterInsert) = <t> ms",
                          "NSG timing: step 2c (kNN top-up) = <t> ms",
                          "NSG timing: step 3 (DFS fix) = <t> ms",
                          "NSG timing: step 4 (flatten) = <t> ms"))
  # The NN-Descent build's own lines lie between the first line and its timing.
  first_nsg <- match("NSG timing: NN-Descent build", sub(" = .*", "", verbose))
  expect_identical(verbose[first_nsg + 1], grep("^Navigating node", verbose, value = TRUE))
  expect_true(all(grepl("^(NSG timing|Navigating node|DFS: patched [0-9_]+ unreachable nodes$)",
                        verbose[-seq_len(first_nsg)])))
  expect_identical(out$stdout[-seq_len(cut)],
                   "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance")
  expect_identical(out$value, 50L)
})

test_that("queries report progress on stdout when verbose", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    h <- rs_nsg_build(rbind(c(0, 0), c(1, 1), c(3, 3)), "euclidean", 2L, 4L, 4L, 2L, 1L, "float", FALSE)
    invisible(rs_nsg_query(h, matrix(0, 100000, 2), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_nsg_query(h, matrix(0, 99999, 2), 1L, 1L, FALSE, FALSE, TRUE))
    invisible(rs_nsg_query(h, matrix(0, 100000, 2), 1L, 1L, FALSE, FALSE, FALSE))
    # A query of the wrong width fails on its first row and counts nothing.
    try(rs_nsg_query(h, matrix(0, 100000, 3), 1L, 1L, FALSE, FALSE, TRUE), silent = TRUE)
  })
  expect_identical(out$stdout, "  Processed 100_000 / 100_000 samples.")
})
