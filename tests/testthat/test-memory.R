# Memory: what a long session must get back, and what a build may take. The
# sizes are read from /proc and limits set on child processes, so this file is
# not part of the sanitized run, whose allocator keeps memory on purpose.

# Every routine runs its work on threads that live for one call: whatever such
# a thread keeps for itself has to be freed when it ends.
test_that("the session's memory stays flat over repeated builds and queries", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc to read the resident size from")
  out <- run_in_subprocess(function(status_mb) {
    library(brevanta)
    set.seed(1)
    x <- matrix(rnorm(5000 * 64), 5000, 64)
    y <- matrix(rnorm(2000 * 300), 2000, 300)
    q <- matrix(rnorm(500 * 300), 500, 300)
    ex <- rs_exhaustive_build(y, "euclidean", "double")
    growth <- function(times, call) {
      for (i in 1:3) eval(call)
      invisible(gc())
      before <- status_mb("VmRSS")
      for (i in seq_len(times)) eval(call)
      invisible(gc())
      status_mb("VmRSS") - before
    }
    # One worker: the call's own thread does every product. First, while the
    # allocator has no freed memory at hand to hide a loss in.
    rs_set_threads(1)
    exhaustive <- growth(100, quote(rs_exhaustive_query(ex, q, 10L, FALSE, TRUE, FALSE)))
    rs_set_threads(0)
    lsh <- growth(40, quote(rs_lsh_build(x, "euclidean", 8L, 16L, NULL, 1L, "float")))
    c(lsh = lsh, exhaustive = exhaustive)
  }, args = list(status_mb = status_mb))
  # Kept packing buffers grew the session by 130 MB over the builds and by
  # 25 MB over the queries.
  expect_lt(out$value[["lsh"]], 10)
  expect_lt(out$value[["exhaustive"]], 10)
})

test_that("many tables over few rows take memory for the index, not for the tables times a block of rows", {
  skip_if_not(file.exists("/proc/self/status"), "no /proc to read the peak resident size from")
  out <- run_in_subprocess(function(status_mb) {
    library(brevanta)
    set.seed(3)
    cases <- list(few = list(n = 10, dim = 8, tables = 500L, bits = 12L, precision = "double"),
                  many = list(n = 200, dim = 10, tables = 50000L, bits = 8L, precision = "float"))
    lapply(cases, function(cs) {
      x <- matrix(rnorm(cs$n * cs$dim), cs$n, cs$dim)
      invisible(gc())
      before <- status_mb("VmHWM")
      h <- rs_lsh_build(x, "euclidean", cs$tables, cs$bits, NULL, 1L, cs$precision)
      list(peak = status_mb("VmHWM") - before, first = rs_lsh_query(h, x[1:5, ], 1L, NULL, NULL, FALSE, FALSE, FALSE)$idx)
    })
  }, args = list(status_mb = status_mb))
  # A scratch of 4096 rows on every projection peaked 95 MB and 3.2 GB above
  # the session; the second index holds about 140 MB.
  expect_lt(out$value$few$peak, 40)
  expect_lt(out$value$many$peak, 400)
  for (cs in out$value) expect_identical(cs$first, matrix(1:5, 5, 1))
})

test_that("an index that could never fit in memory is refused at once, and the session goes on", {
  skip_on_os("windows")
  # Under an address-space limit, so that a build that tried would fail
  # rather than take the machine's memory.
  out <- run_with_address_limit(c(
    "x <- matrix(as.double(1:20), 10, 2)",
    "try_build <- function(tables, bits) tryCatch({rs_lsh_build(x, 'euclidean', tables, bits, NULL, 1L, 'float'); 'built'},",
    "  error = function(e) conditionMessage(e))",
    "cat(try_build(.Machine$integer.max, 1L), '\\n')",
    "cat(try_build(10000L, 20L), '\\n')",
    "cat(rs_ann_info(rs_lsh_build(x, 'euclidean', 3L, 4L, NULL, 1L, 'float'))$n, '\\n')"
  ), 4000000)
  memory <- "Not enough memory to complete rs_lsh_build."
  expect_identical(out, c(memory, memory, "10"))
})
