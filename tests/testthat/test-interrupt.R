# A user interrupt (SIGINT, as Ctrl-C sends) reaching a child R process in the
# middle of long work: the call ends with R's interrupt, and the session and its
# existing handles keep working. The work asked for would run for many minutes,
# so a child that answers at all was interrupted.
interrupt_child <- function(setup, long_call) {
  marker <- tempfile()
  on.exit(unlink(marker))
  child <- callr::r_bg(function(setup, long_call, marker) {
    library(brevanta)
    x <- matrix(as.double(1:40), 10, 4)
    h <- rs_exhaustive_build(x, "euclidean", "double")
    eval(setup)
    file.create(marker)
    outcome <- tryCatch({
      eval(long_call)
      "finished"
    }, interrupt = function(e) "interrupted")
    after <- rs_exhaustive_query(h, x[1:2, ], 1L, FALSE, TRUE, FALSE)$idx
    fresh <- rs_data_clustered(50L, 3L, 2L, 1L)$data
    list(outcome = outcome, after = after, fresh = dim(fresh))
  }, args = list(setup = setup, long_call = long_call, marker = marker), libpath = .libPaths())
  on.exit(child$kill(), add = TRUE)
  while (!file.exists(marker) && child$is_alive()) Sys.sleep(0.05)
  Sys.sleep(1)
  child$interrupt()
  child$wait(120000)
  expect_false(child$is_alive())
  child$get_result()
}

test_that("an interrupt stops long work and leaves the session working", {
  cases <- list(
    generator = list(setup = NULL, call = quote(rs_data_clustered(1000L, 10L, 1000000L, 1L))),
    hnsw_build = list(
      setup = quote({
        rs_set_threads(2)
        big <- rs_data_clustered(400000L, 32L, 50L, 2L)$data
      }),
      call = quote(rs_hnsw_build(big, "euclidean", 32L, 800L, 1L, "float", FALSE)))
  )
  for (name in names(cases)) {
    res <- interrupt_child(cases[[name]]$setup, cases[[name]]$call)
    expect_identical(res$outcome, "interrupted", info = name)
    expect_identical(res$after, matrix(1:2, 2, 1), info = name)
    expect_identical(res$fresh, c(50L, 3L), info = name)
  }
})

test_that("a time limit that expires inside long work is R's error, caught as one", {
  # R raises an expired time limit as an error where it checks for interrupts;
  # the routine stops its work and raises that error, not an interrupt.
  res <- run_in_subprocess(function() {
    library(brevanta)
    big <- rs_data_clustered(100000L, 32L, 50L, 2L)$data
    calls <- list(generator = quote(rs_data_clustered(1000L, 10L, 1000000L, 1L)),
                  hnsw_build = quote(rs_hnsw_build(big, "euclidean", 32L, 800L, 1L, "float", FALSE)))
    outcomes <- lapply(calls, function(call) {
      setTimeLimit(elapsed = 1, transient = TRUE)
      tryCatch({
        eval(call)
        "finished"
      }, error = function(e) c(class(e)[1], conditionMessage(e)), interrupt = function(e) "interrupted")
    })
    list(outcomes = outcomes, after = dim(rs_data_clustered(50L, 3L, 2L, 1L)$data))
  })
  expected <- c("simpleError", "reached elapsed time limit")
  expect_identical(res$value$outcomes, list(generator = expected, hnsw_build = expected))
  expect_identical(res$value$after, c(50L, 3L))
  expect_identical(res$stderr, character())
})
