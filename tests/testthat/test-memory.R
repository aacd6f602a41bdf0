# Memory a long session must get back: every routine runs its work on threads
# that live for one call, so whatever such a thread keeps for itself has to be
# freed when it ends.
test_that("the session's memory stays flat over repeated builds and queries", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc to read the resident size from")
  out <- run_in_subprocess(function() {
    library(brevanta)
    resident_mb <- function() {
      line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }
    set.seed(1)
    x <- matrix(rnorm(5000 * 64), 5000, 64)
    y <- matrix(rnorm(2000 * 300), 2000, 300)
    q <- matrix(rnorm(500 * 300), 500, 300)
    ex <- rs_exhaustive_build(y, "euclidean", "double")
    growth <- function(times, call) {
      for (i in 1:3) eval(call)
      invisible(gc())
      before <- resident_mb()
      for (i in seq_len(times)) eval(call)
      invisible(gc())
      resident_mb() - before
    }
    # One worker: the call's own thread does every product. First, while the
    # allocator has no freed memory at hand to hide a loss in.
    rs_set_threads(1)
    exhaustive <- growth(100, quote(rs_exhaustive_query(ex, q, 10L, FALSE, TRUE, FALSE)))
    rs_set_threads(0)
    lsh <- growth(40, quote(rs_lsh_build(x, "euclidean", 8L, 16L, NULL, 1L, "float")))
    c(lsh = lsh, exhaustive = exhaustive)
  })
  # Kept packing buffers grew the session by 130 MB over the builds and by
  # 25 MB over the queries.
  expect_lt(out$value[["lsh"]], 10)
  expect_lt(out$value[["exhaustive"]], 10)
})
