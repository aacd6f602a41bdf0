# Runs R code (a character vector of lines) in a child Rscript under an
# address-space limit in kilobytes, as cluster schedulers set one; returns its
# output lines (standard error included), trimmed. A child that dies leaves
# its last words in the output instead of the expected lines.
run_with_address_limit <- function(lines, limit_kb) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(brevanta)", lines), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("ulimit -v %d; R_LIBS=%s OPENBLAS_NUM_THREADS=1 %s %s 2>&1", as.integer(limit_kb),
                 shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript), shQuote(script))
  trimws(suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE)))
}
