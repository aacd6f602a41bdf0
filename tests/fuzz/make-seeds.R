# Writes a saved index of every kind named after the directory (all kinds when
# none is), in both precisions and every metric it takes, into the directory
# given, in place of the seeds of an earlier run, as seeds of the load fuzzer.
args <- commandArgs(trailingOnly = TRUE)
out <- args[[1]]
library(brevanta)
source("tests/testthat/helper-persist.R")
kinds <- if (length(args) > 1) args[-1] else names(persist_kinds)
stopifnot(all(kinds %in% names(persist_kinds)))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
unlink(list.files(out, pattern = "[.]bin$", full.names = TRUE))
set.seed(1)
x <- matrix(rnorm(24 * 3), 24, 3)
for (algo in kinds) {
  for (precision in c("float", "double")) {
    for (metric in kind_metrics(persist_kinds[[algo]])) {
      d <- tempfile()
      rs_ann_save(persist_kinds[[algo]]$build(x, metric, precision), d)
      file.copy(file.path(d, "index.bin"), file.path(out, paste0(algo, "-", precision, "-", metric, ".bin")),
                overwrite = TRUE)
      unlink(d, recursive = TRUE)
    }
  }
}
