test_that("the pool size can be set, read and reset", {
  on.exit(rs_set_threads(0))
  default <- rs_get_threads()
  expect_true(default >= 1)
  expect_null(rs_set_threads(4))
  expect_equal(rs_get_threads(), 4L)
  rs_set_threads(2.0)
  expect_equal(rs_get_threads(), 2L)
  expect_error(rs_set_threads(2.5),
               "Failed to convert a float to a whole number: not a whole number. Actual value received: 2.5",
               fixed = TRUE)
  expect_equal(rs_get_threads(), 2L)
  rs_set_threads(0)
  expect_equal(rs_get_threads(), default)
  rs_set_threads(-3)
  expect_equal(rs_get_threads(), default)
})

test_that("a pool larger than the limit is capped at 65535 workers", {
  on.exit(rs_set_threads(0))
  res <- tryCatch(rs_set_threads(100000), error = function(e) conditionMessage(e))
  if (is.null(res)) {
    expect_equal(rs_get_threads(), 65535L)
  } else {
    expect_match(res, "^could not build thread pool: ")
  }
})

test_that("a pool the process cannot host fails in rs_set_threads and the old pool keeps working", {
  skip_on_os("windows")
  # A child R under an address-space limit like a cluster scheduler's: 800
  # workers' stacks cannot fit, 4 can.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(brevanta)",
    "invisible(rs_set_threads(4))",
    "x <- matrix(as.double(1:400), 100, 4)",
    "cat(tryCatch({rs_set_threads(800); 'built'}, error = function(e) conditionMessage(e)), '\\n')",
    "cat(rs_get_threads(), '\\n')",
    "h <- rs_hnsw_build(x, 'euclidean', 8L, 40L, 1L, 'float', FALSE)",
    "cat(rs_hnsw_self(h, 1L, 20L, FALSE, TRUE, FALSE)$idx[1:3], '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("ulimit -v 2000000; R_LIBS=%s OPENBLAS_NUM_THREADS=1 %s %s 2>&1",
                 shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript), shQuote(script))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
  expect_identical(trimws(out), c("could not build thread pool: Resource temporarily unavailable", "4", "1 2 3"))
})

test_that("replacing pools of any size prints nothing", {
  res <- run_in_subprocess(function() {
    library(brevanta)
    x <- matrix(as.double(1:800), 200, 4)
    h <- rs_exhaustive_build(x, "euclidean", "double")
    sizes <- c(1, 4, 16, 64, 2, 100, 8, 3, 0, 32)
    for (i in 1:100) {
      rs_set_threads(sizes[i %% 10 + 1])
      if (i %% 7 == 0) rs_exhaustive_self(h, 3L, FALSE, TRUE, FALSE)
    }
    rs_set_threads(64)
    list(threads = rs_get_threads(), first = rs_exhaustive_self(h, 1L, FALSE, TRUE, FALSE)$idx[1:3])
  })
  expect_identical(res$value, list(threads = 64L, first = 1:3))
  expect_identical(res$stdout, character())
  expect_identical(res$stderr, character())
})
