# Regenerates R/brevanta-wrappers.R from the installed library's own routine
# records, then the help pages in man/ from its roxygen comments.
# Run from the repository root after installing the package into .rlib.
lib <- normalizePath(".rlib")
library(brevanta, lib.loc = lib)
src <- .Call(brevanta:::wrap__make_brevanta_wrappers, TRUE, "brevanta")
writeLines(src, "R/brevanta-wrappers.R", sep = "")
roxygen2::roxygenise(".", roclets = "rd", load_code = roxygen2::load_source)
# The help pages show the lifecycle badge; its image ships with the pages.
dir.create("man/figures", showWarnings = FALSE)
file.copy(system.file("help", "figures", "lifecycle-experimental.svg", package = "lifecycle"),
          "man/figures/lifecycle-experimental.svg", overwrite = TRUE)
# The routine docs name the R interface that users call instead ("Use
# [load_index()] instead."); that interface is not part of this package, so a
# link to a topic no page documents is rendered as its text alone.
source("scripts/unlink-missing-topics.R")
unlink_missing_topics("man")
