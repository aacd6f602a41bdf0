# Messages go to the process's own stdout/stderr, which capture.output cannot
# see: these tests run R in a subprocess.

test_that("an unknown metric warns on stdout once per build, verbose or not", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    h <- rs_exhaustive_build(matrix(1, 2, 2), "squared_euclidean", "float")
    invisible(rs_exhaustive_build(matrix(1, 2, 2), "Cosine", "float"))
    rs_ann_info(h)$algo
  })
  expect_equal(out$stdout,
               "[WARNING] Weird string used for distance metric. Using default squared Euclidean distance")
})

test_that("queries report progress every 100,000 rows", {
  out <- run_in_subprocess(function() {
    library(brevanta)
    h <- rs_exhaustive_build(matrix(runif(10), 5, 2), "manhattan", "float")
    invisible(rs_exhaustive_query(h, matrix(runif(5e5), 250000, 2), 1, FALSE, FALSE, TRUE))
    invisible(rs_exhaustive_query(h, matrix(runif(2e5), 99999, 2), 1, FALSE, FALSE, TRUE))
    g <- rs_exhaustive_build(matrix(runif(10), 5, 2), "euclidean", "float")
    invisible(rs_exhaustive_query(g, matrix(runif(5e5), 250000, 2), 1, FALSE, FALSE, TRUE))
    invisible(rs_exhaustive_query(g, matrix(runif(5e5), 250000, 2), 1, FALSE, FALSE, FALSE))
  })
  expect_equal(out$stdout[1:2], c("  Processed 100_000 / 250_000 samples.", "  Processed 200_000 / 250_000 samples."))
  # The matrix-product path counts whole blocks: one line per multiple crossed.
  blocks <- out$stdout[-(1:2)]
  expect_length(blocks, 2)
  counts <- as.numeric(gsub("_", "", sub("  Processed ([0-9_]+) / 250_000 samples.", "\\1", blocks)))
  expect_true(all(counts >= c(1e5, 2e5) & counts < c(2e5, 250000)))
})

test_that("the failure report goes to stderr only when asked for", {
  fails <- function() {
    library(brevanta)
    h <- rs_exhaustive_build(matrix(1, 2, 2), "euclidean", "float")
    tryCatch(rs_exhaustive_query(h, matrix(1, 1, 3), 1, FALSE, TRUE, FALSE), error = conditionMessage)
  }
  for (value in c("", "0", "yes")) {
    out <- run_in_subprocess(fails, env = c(BREVANTA_BACKTRACE = value))
    expect_equal(out$value, "The query dimensions (3) are not equal to the index dimensions (2).")
    expect_length(out$stderr, 0)
  }
  for (value in c("1", "TRUE", "True")) {
    out <- run_in_subprocess(fails, env = c(BREVANTA_BACKTRACE = value))
    expect_match(out$stderr, "rs_exhaustive_query", all = FALSE)
  }
})

test_that("the instruction level can be lowered, never raised", {
  probe <- function() {
    library(brevanta)
    set.seed(1)
    x <- matrix(rnorm(400 * 9), 400, 9)
    h <- rs_exhaustive_build(x, "euclidean", "float")
    rs_exhaustive_query(h, x[1:50, ], 3, FALSE, TRUE, FALSE)
  }
  unknown <- run_in_subprocess(probe, env = c(BREVANTA_SIMD = " Avx3 "))
  expect_length(unknown$stderr, 1)
  expect_match(unknown$stderr, '^BREVANTA_SIMD: unknown level "avx3", using (Scalar|Sse|Avx2|Avx512)$')
  detected <- sub(".*using ", "", unknown$stderr)
  levels <- c("Scalar", "Sse", "Avx2", "Avx512")
  if (detected != "Avx512") {
    higher <- run_in_subprocess(probe, env = c(BREVANTA_SIMD = "avx512"))
    expect_equal(higher$stderr, paste0("BREVANTA_SIMD: this CPU cannot run Avx512, using ", detected))
  }
  # Every level the machine has gives the exact answer.
  for (lvl in levels[seq_len(match(detected, levels))]) {
    run <- run_in_subprocess(probe, env = c(BREVANTA_SIMD = paste0("  ", toupper(lvl), " ")))
    expect_length(run$stderr, 0)
    expect_equal(run$value$idx, unknown$value$idx, info = lvl)
    expect_equal(run$value$dist, unknown$value$dist, tolerance = 1e-5, info = lvl)
  }
  blank <- run_in_subprocess(probe, env = c(BREVANTA_SIMD = "   "))
  expect_length(blank$stderr, 0)
})
