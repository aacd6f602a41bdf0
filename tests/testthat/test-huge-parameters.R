# A parameter far larger than the data: a build sizes its work by what the rows
# can use (a list never holds more than n - 1 neighbours), so it runs in the
# memory its index needs; where the specified answer itself needs more than
# the machine has, the call fails at once with the memory message.
test_that("parameters far larger than the data run in modest memory or fail at once", {
  skip_on_os("windows")
  out <- run_with_address_limit(c(
    "x <- rs_data_clustered(200L, 8L, 4L, 1L)$data",
    "run <- function(expr) cat(tryCatch(expr, error = function(e) conditionMessage(e)), '\\n')",
    "run({h <- rs_hnsw_build(x, 'euclidean', 250000L, 50L, 1L, 'float', FALSE)",
    "     rs_hnsw_self(h, 1L, 50L, FALSE, TRUE, FALSE)$idx[1:3]})",
    "h <- NULL; invisible(gc())",
    "run({h <- rs_rnndescent_build(x, 'euclidean', 10L, 500000L, 2L, 2L, NULL, 1L, 'float', FALSE)",
    "     rs_rnndescent_self(h, 1L, NULL, NULL, FALSE, TRUE, FALSE)$idx[1:3]})",
    "h <- NULL; invisible(gc())",
    # Bridges run between nearest centres, which every cluster decides.
    "run(dim(rs_data_clustered(100L, 3L, 2^31 - 1, 1L)$data))",
    "run(dim(rs_data_clustered(100L, 0L, 2^31 - 1, 1L)$data))",
    # Four rows have no bridge: only their clusters' centres are kept.
    "run(dim(rs_data_clustered(4L, 3L, 1e7, 1L)$data))"
  ), 1300000)
  memory <- "Not enough memory to complete rs_data_clustered."
  expect_identical(out, c("1 2 3", "1 2 3", memory, memory, "4 3"))
})
